/*
 * Turns the build settings and one environment override into the source of the update check, and
 * runs that check behind a single blocking command. Each call works out the source afresh and
 * passes it on with the live-session state; the body then answers from these alone, or hands the
 * source and a client made for that call to check_update. Nothing is kept between calls, so a
 * changed override counts from the next check on.
 */
#include "updates.h"


#include "app/app.h"
#include "app/environment.h"
#include "platform/events.h"

#ifndef VELQUIN_UPDATE_SOURCE
#define VELQUIN_UPDATE_SOURCE ""
#endif
#ifndef VELQUIN_SITE
#define VELQUIN_SITE "https://velquin.app"
#endif
#ifndef VELQUIN_PROJECT_PAGE
#define VELQUIN_PROJECT_PAGE "https://github.com/velquin/velquin"
#endif
#ifndef VELQUIN_VERSION
#define VELQUIN_VERSION "0.1.0"
#endif

namespace desktop {

namespace {

// "…/update.json" or a bare site address, without the trailing slash.
std::string base_of(std::string address) {
  // The suffix goes first and the slashes after it: "host/app//update.json" is cut to "host/app/"
  // and then to "host/app".
  const std::string doc = "/update.json";
  // The size test comes first because the sizes are unsigned: for a shorter address the
  // subtraction would wrap around.
  if (address.size() >= doc.size() && address.compare(address.size() - doc.size(), doc.size(), doc) == 0) {
    address.resize(address.size() - doc.size());
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// http(s)://127.0.0.1, localhost or [::1], with an optional port and path.
bool is_loopback_address(const std::string& address) {
  std::string_view rest = address;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  // An unchanged length means that neither scheme was found, so a bare "localhost" is refused.
  if (rest.size() == address.size()) return false;
  bool host_ok = false;
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.substr(0, host.size()) == host) {
      rest.remove_prefix(host.size());
      host_ok = true;
      break;
    }
  }
  if (!host_ok) return false;
  if (!rest.empty() && rest[0] == ':') {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) return false;
    rest.remove_prefix(digits);
  }
  // Whatever follows the host and port must be a path or nothing. "localhost:8080/x" leaves "/x"
  // and passes; "localhost.example" leaves ".example" and is refused, so a longer host name cannot
  // pass by its beginning.
  return rest.empty() || rest[0] == '/';
}

}  // namespace

std::string installed_version() { return VELQUIN_VERSION; }
std::string site_address() { return base_of(VELQUIN_SITE); }
std::string project_page_address() {
  std::string page = VELQUIN_PROJECT_PAGE;
  while (!page.empty() && page.back() == '/') page.pop_back();
  return page;
}
std::string built_in_update_source() { return VELQUIN_UPDATE_SOURCE; }

std::optional<update_check::UpdateSource> update_source_from(std::string_view built_in) {
  if (auto override_url = env_value("CVL_UPDATE_URL"); override_url && !override_url->empty()) {
    if (is_loopback_address(*override_url)) {
      std::string base = base_of(*override_url);
      return update_check::UpdateSource{base, base};
    }
    // A refused override does not end the search: the compiled-in source is still tried below.
    diag::warn("desktop::updates", "CVL_UPDATE_URL ignored: only loopback addresses are accepted");
  }
  if (built_in.empty()) return std::nullopt;
  std::string base = base_of(std::string(built_in));
  // rfind from position 0 can match only at the start, so this is a prefix test. The base is
  // emptied rather than the source dropped, which keeps a wrong setting apart from a missing one.
  if (base.rfind("https://", 0) != 0) base.clear();
  return update_check::UpdateSource{base, base};
}

std::optional<update_check::UpdateSource> update_source() { return update_source_from(built_in_update_source()); }

update_check::UpdateStatus check_for_updates_body(bool live_session_running,
                                                  const std::optional<update_check::UpdateSource>& source) {
  // This test comes first, so a build without a source says so even during a live session, and the
  // lines below may dereference the source.
  if (!source) return update_check::UpdateStatus::not_configured(installed_version());
  if (live_session_running) return update_check::UpdateStatus::busy(installed_version());
  if (source->base.empty()) return update_check::UpdateStatus::failed(installed_version(), "source");
  update_check::CurlFetch fetch;
  return update_check::check_update(*source, fetch, installed_version());
}

void register_update_commands(ipc::CommandTable& table, App& app) {
  table.add_async_blocking("check_for_updates", [&app](const ipc::Args&) -> ipc::Reply {
    // Read when the command runs, not when it is registered; `app` is held by reference and must
    // outlive the command.
    const bool running = app.live_session_running();
    return check_for_updates_body(running, update_source()).to_json();
  });
}

}  // namespace desktop
