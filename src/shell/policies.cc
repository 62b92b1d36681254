/*
 * Decides which addresses a window's page may load. The main window allows the local scheme and
 * host, about, data and blob, and the maker's HTTPS host with its subdomains, and it turns the
 * restart address into an install; the console window allows only local addresses. Refused tel,
 * mailto, http and https addresses go to the system, and other schemes are simply refused.
 */
#include "src/shell/policies.h"

namespace orv {

namespace {

// Example: with maker example.com, "a.example.com" passes, but "badexample.com" fails because the
// character before the suffix is 'b', not '.'.
bool is_maker_host_or_subdomain(std::string_view host, std::string_view maker) {
  if (host == maker) return true;
  return host.size() > maker.size() && host.ends_with(maker) && host[host.size() - maker.size() - 1] == '.';
}

void hand_to_system(const fw::Url& url, const PolicyActions& actions) {
  if (is_external_url(url) && actions.open_external) actions.open_external(url.full);
}

}  // namespace

bool is_external_url(const fw::Url& url) {
  return url.scheme == "tel" || url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto";
}

bool main_navigation_policy(const fw::Url& url, std::string_view maker_host, const PolicyActions& actions) {
  // The restart address matches only HTTPS on exactly the maker host, not a subdomain, and it is
  // never loaded.
  if (url.scheme == "https" && url.host == maker_host && url.path == kRestartPath) {
    if (actions.start_install_and_restart) actions.start_install_and_restart();
    return false;
  }
  if (url.scheme == fw::kLocalScheme || url.scheme == "about" || url.scheme == "data" || url.scheme == "blob")
    return true;
  if ((url.scheme == "http" || url.scheme == "https") && url.host == fw::kLocalHost) return true;
  if (url.scheme == "https" && is_maker_host_or_subdomain(url.host, maker_host)) return true;
  hand_to_system(url, actions);
  return false;
}

bool console_navigation_policy(const fw::Url& url, const PolicyActions& actions) {
  if (url.scheme == fw::kLocalScheme) return true;
  // Any scheme on the local host is allowed in the console window.
  if (url.host == fw::kLocalHost) return true;
  hand_to_system(url, actions);
  return false;
}

fw::NewWindowResponse new_window_policy(const fw::Url& url, const fw::WindowFeatures&, const PolicyActions& actions) {
  hand_to_system(url, actions);
  // New windows are always denied; external addresses are opened by the system instead.
  return fw::NewWindowResponse::Deny;
}

}  // namespace orv
