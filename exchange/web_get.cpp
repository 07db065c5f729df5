/*
 * Performs blocking GETs and follows redirects up to a set number, holding each hop to the same
 * address rules. WebGetter forwards to Impl, whose get() loops: fetch() runs one request on a
 * private io_context, then resolve_location() turns a Location into an absolute address that
 * parse_web_url() must accept before the next hop. The io_context and the map of transports
 * persist between calls, so calls on one getter must not overlap.
 */
#include "exchange/web_get.hpp"

#include <cctype>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "exchange/endpoints.hpp"
#include "exchange/errors.hpp"
#include "exchange/http.hpp"

namespace orvane::exchange {
namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What error texts may name of an address: host and path, never the query,
// which may carry what its user typed.
std::string shown(const Url& url) { return url.host + url.target.substr(0, url.target.find('?')); }

// An absolute http(s) address; a fragment is the reader's, not the server's.
Url parse_web_url(std::string_view text) {
  const Url url = parse_url(text.substr(0, text.find('#')));
  if (url.scheme != "https" && url.scheme != "http") throw UrlError("not an http(s) address");
  return url;
}

// "." and ".." segments of an absolute path resolved away.
std::string remove_dot_segments(std::string_view path) {
  // Used as a stack: /a/b/../c keeps a and b, drops b at the "..", then adds c, giving /a/c. A
  // ".." with nothing left to drop is ignored, so the result cannot climb above the root. Empty
  // segments are kept, which preserves a trailing slash.
  std::vector<std::string_view> kept;
  std::size_t pos = 0;  // at a '/'
  for (;;) {
    const auto next = path.find('/', pos + 1);
    const std::string_view segment = path.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
    const bool last = next == std::string_view::npos;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    if (last) {
      if (segment == "." || segment == "..") kept.emplace_back();  // "/a/.." is "/"
      break;
    }
    pos = next;
  }
  std::string out;
  for (const auto& s : kept) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

bool has_scheme(std::string_view reference) {
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference.front()))) return false;
  for (const char c : reference) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The target includes the query, so addresses that differ only there are distinct and do not count
// as a loop.
std::string address_key(const Url& url) { return url.scheme + "://" + url.host_header() + url.target; }

}  // namespace

std::string resolve_location(const Url& base, std::string_view location) {
  const std::string_view reference = location.substr(0, location.find('#'));
  if (has_scheme(reference)) return std::string(reference);
  if (reference.starts_with("//")) return base.scheme + ":" + std::string(reference);
  const std::string origin = base.scheme + "://" + base.host_header();
  const std::string base_path = base.target.substr(0, base.target.find('?'));
  if (reference.empty()) return origin + base.target;
  if (reference.front() == '?') return origin + base_path + std::string(reference);
  // The query is split off first so that slashes and dots inside it are not read as path segments.
  // With base path /v1/feed, ../news?p=2 becomes /v1/../news, then /news, and gets ?p=2 back.
  const auto query_at = reference.find('?');
  std::string path(reference.substr(0, query_at));
  if (path.empty() || path.front() != '/') path = base_path.substr(0, base_path.rfind('/') + 1) + path;
  const std::string query = query_at == std::string_view::npos ? "" : std::string(reference.substr(query_at));
  return origin + remove_dot_segments(path) + query;
}

class WebGetter::Impl {
 public:
  Impl(std::string ca_bundle, Clock& clock, std::shared_ptr<Resolver> resolver)
      : ca_bundle_(std::move(ca_bundle)), clock_(clock), resolver_(std::move(resolver)) {}

  WebResponse get(std::string_view url, const WebGetOptions& options) {
    // One deadline for the whole chain of redirects.
    const auto deadline = clock_.steady() + options.timeout;
    Url current = parse_web_url(url);
    std::set<std::string> visited{address_key(current)};
    for (int redirects = 0;; ++redirects) {
      HttpResponse answer = fetch(current, options, deadline);
      if (options.max_redirects <= 0 || !is_redirect(answer.status) || answer.location.empty())
        return WebResponse{answer.status, std::move(answer.body)};
      const std::string label = "GET " + shown(current);
      // With a limit of 5, up to six requests are sent; the sixth answer is an error only if it
      // redirects again.
      if (redirects == options.max_redirects)
        throw_error(ErrorKind::NetworkError,
                    label + ": more than " + std::to_string(options.max_redirects) + " redirects");
      Url next;
      try {
        next = parse_web_url(resolve_location(current, answer.location));
      } catch (const UrlError& e) {
        const std::string reason = e.what();
        // The parser's message may quote the address, so it is cut at the first question mark to
        // keep the query out.
        throw UrlError(label + ": redirected to a refused address (" + reason.substr(0, reason.find('?')) + ")");
      }
      // Plain http only on loopback is not enough: a remote https service
      // must not send us on to a local plain-http one either.
      if (current.tls() && !next.tls() && !is_loopback_host(current.host))
        throw UrlError(label + ": redirected from https to plain http");
      // The address is recorded before it is requested, so a loop is caught without sending the
      // repeat.
      if (!visited.insert(address_key(next)).second)
        throw_error(ErrorKind::NetworkError, label + ": redirect loop (back to " + shown(next) + ")");
      current = std::move(next);
    }
  }

 private:
  HttpResponse fetch(const Url& url, const WebGetOptions& options, Clock::time_point deadline) {
    HttpTransport& transport = transport_for(url);
    HttpRequest request;
    request.method = "GET";
    request.target = url.target;
    request.headers = options.headers;
    request.label = "GET " + shown(url);
    request.timeout_ms = options.timeout.count();
    request.body_limit = options.max_body;
    request.fresh_connection = options.fresh_connection;

    std::optional<HttpResponse> answer;
    std::exception_ptr error;
    boost::asio::co_spawn(ioc_, transport.send(std::move(request), deadline), [&](std::exception_ptr e, HttpResponse r) {
      error = e;
      if (!e) answer.emplace(std::move(r));
    });
    // An io_context that has run out of work stays stopped; without restart() a later run() would
    // return at once with answer still empty. run() blocks until the coroutine completes, so the
    // handler's references to these locals stay valid.
    ioc_.restart();
    ioc_.run();
    if (error) std::rethrow_exception(error);
    return std::move(*answer);
  }

  HttpTransport& transport_for(const Url& url) {
    // The path is left out, so requests to one scheme, host and port share a transport, while http
    // and https to the same host do not.
    const std::string key = url.scheme + "://" + url.host + ":" + std::to_string(url.port);
    auto it = transports_.find(key);
    if (it == transports_.end()) {
      Url base = url;
      base.target = "/";
      it = transports_
               .emplace(key, std::make_unique<HttpTransport>(ioc_.get_executor(), clock_, base, ca_bundle_, resolver_))
               .first;
    }
    return *it->second;
  }

  // Declared before transports_ so that it is destroyed after them, since they are built on its
  // executor.
  boost::asio::io_context ioc_;
  std::string ca_bundle_;
  Clock& clock_;
  std::shared_ptr<Resolver> resolver_;
  std::map<std::string, std::unique_ptr<HttpTransport>> transports_;
};

WebGetter::WebGetter(std::string ca_bundle, Clock& clock, std::shared_ptr<Resolver> resolver)
    : impl_(std::make_unique<Impl>(std::move(ca_bundle), clock, std::move(resolver))) {}
WebGetter::~WebGetter() = default;

WebResponse WebGetter::get(std::string_view url, const WebGetOptions& options) { return impl_->get(url, options); }

}  // namespace orvane::exchange
