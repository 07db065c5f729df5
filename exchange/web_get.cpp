#include "exchange/web_get.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "exchange/endpoints.hpp"
#include "exchange/http.hpp"

namespace orvane::exchange {

class WebGetter::Impl {
 public:
  Impl(std::string ca_bundle, Clock& clock) : ca_bundle_(std::move(ca_bundle)), clock_(clock) {}

  WebResponse get(std::string_view url, const WebGetOptions& options) {
    const Url parsed = parse_url(url);
    if (parsed.scheme != "https" && parsed.scheme != "http") throw UrlError("not an http(s) address");
    HttpTransport& transport = transport_for(parsed);

    HttpRequest request;
    request.method = "GET";
    request.target = parsed.target;
    request.headers = options.headers;
    // Error texts name the path only: a query may carry what its user typed.
    request.label = "GET " + parsed.host + parsed.target.substr(0, parsed.target.find('?'));
    request.timeout_ms = options.timeout.count();
    request.body_limit = options.max_body;

    const auto deadline = clock_.steady() + options.timeout;
    std::optional<HttpResponse> answer;
    std::exception_ptr error;
    boost::asio::co_spawn(ioc_, transport.send(std::move(request), deadline), [&](std::exception_ptr e, HttpResponse r) {
      error = e;
      if (!e) answer.emplace(std::move(r));
    });
    ioc_.restart();
    ioc_.run();
    if (error) std::rethrow_exception(error);
    return WebResponse{answer->status, std::move(answer->body)};
  }

 private:
  HttpTransport& transport_for(const Url& url) {
    const std::string key = url.scheme + "://" + url.host + ":" + std::to_string(url.port);
    auto it = transports_.find(key);
    if (it == transports_.end()) {
      Url base = url;
      base.target = "/";
      it = transports_.emplace(key, std::make_unique<HttpTransport>(ioc_.get_executor(), clock_, base, ca_bundle_))
               .first;
    }
    return *it->second;
  }

  boost::asio::io_context ioc_;
  std::string ca_bundle_;
  Clock& clock_;
  std::map<std::string, std::unique_ptr<HttpTransport>> transports_;
};

WebGetter::WebGetter(std::string ca_bundle, Clock& clock) : impl_(std::make_unique<Impl>(std::move(ca_bundle), clock)) {}
WebGetter::~WebGetter() = default;

WebResponse WebGetter::get(std::string_view url, const WebGetOptions& options) { return impl_->get(url, options); }

}  // namespace orvane::exchange
