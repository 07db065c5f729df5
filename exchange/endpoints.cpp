/*
 * Builds the table of peer addresses from defaults and environment variables, and splits URL text
 * into the parts needed to connect. from_environment takes the addresses as plain strings without
 * checking them; a malformed one is noticed only when it goes through parse_url. That function
 * refuses unencrypted schemes unless is_loopback_host accepts the host, and host_header puts the
 * parsed parts back together.
 */
#include "exchange/endpoints.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace orvane::exchange {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

Endpoints Endpoints::defaults() {
  // The values are matched to the fields by position, and all are strings, so a changed order
  // would still compile. The two empty ones are the broker identifier and the CA bundle.
  return Endpoints{std::string(kDefaultFapiUrl),
                   std::string(kDefaultFstreamUrl),
                   "",
                   "https://www.coindesk.com/arc/outboundfeeds/rss/",
                   "https://api.ipify.org",
                   ""};
}

Endpoints Endpoints::from_environment() {
  const Endpoints d = defaults();
  return Endpoints{env_or("VELMORA_FAPI_URL", d.fapi_url),   env_or("VELMORA_FSTREAM_URL", d.fstream_url),
                   env_or("VELMORA_BROKER_ID", d.broker_id), env_or("VELMORA_NEWS_URL", d.news_url),
                   env_or("VELMORA_IP_URL", d.ip_url),       env_or("VELMORA_CA_BUNDLE", d.ca_bundle)};
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string Url::host_header() const {
  const bool default_port = (tls() && port == 443) || (!tls() && port == 80);
  // The host is stored without brackets, so a colon in it marks an IPv6 literal, which needs them
  // back to keep its colons apart from the port: "[::1]:8080".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return default_port ? h : h + ":" + std::to_string(port);
}

Url parse_url(std::string_view text) {
  Url url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) throw UrlError("not an absolute URL: " + std::string(text));
  url.scheme = std::string(text.substr(0, sep));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (url.scheme != "https" && url.scheme != "http" && url.scheme != "wss" && url.scheme != "ws")
    throw UrlError("unsupported URL scheme: " + url.scheme);

  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // (not insert(0, "/"): GCC 12 at -O3 reports a false overlap there)
  if (url.target.front() == '?') url.target = "/" + url.target;
  // Only the authority is searched, so an @ in the path or query is allowed. The message leaves
  // out the URL, which would show the credentials.
  if (authority.find('@') != std::string_view::npos) throw UrlError("credentials in URLs are not accepted");

  std::string_view port_text;
  // An IPv6 literal has colons of its own, so its port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw UrlError("bad IPv6 literal in URL");
    url.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw UrlError("bad authority in URL");
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw UrlError("URL without host: " + std::string(text));
  // A colon with nothing after it counts as no port and gets the scheme's default.
  if (port_text.empty()) {
    url.port = url.tls() ? 443 : 80;
  } else {
    unsigned p = 0;
    const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // The whole text must be a number from 1 to 65535, so "80x", "0" and "70000" are refused
    // before the cast to 16 bits could shorten a value.
    if (r.ec != std::errc{} || r.ptr != port_text.data() + port_text.size() || p == 0 || p > 65535)
      throw UrlError("bad port in URL: " + std::string(port_text));
    url.port = static_cast<std::uint16_t>(p);
  }
  // Comes last because it needs both the lower-cased scheme and the host without brackets or port.
  if (!url.tls() && !is_loopback_host(url.host))
    throw UrlError("plain " + url.scheme + " is only accepted for loopback hosts, not " + url.host);
  return url;
}

}  // namespace orvane::exchange
