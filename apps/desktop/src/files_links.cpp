#include "files_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/utf8.h"
#include "updates.h"

namespace desktop {

namespace {

using platform::utf8::Scalar;

// Bytes kept of a requested name: a file name holds at most 255 bytes, and ".txt" and a
// " (n)" must still fit.
constexpr std::size_t kMaxNameBytes = 200;

// The characters of a UTF-8 text; an invalid byte counts as one character of its own.
std::vector<Scalar> scalars(std::string_view s) { return platform::utf8::scalars(s, platform::utf8::Reading::Loose); }

using platform::utf8::is_control;
using platform::utf8::is_white_space;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether a path segment is "." or ".." as a browser reads it: "%2e" (either case) stands for a dot.
bool is_dot_segment(std::string_view seg) {
  std::size_t dots = 0;
  for (std::size_t i = 0; i < seg.size();) {
    if (seg[i] == '.') {
      ++i;
    } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      i += 3;
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

// Whether the path of an address (up to its query or fragment) holds a dot segment in any form;
// a browser also takes "\" for "/" in web addresses. Resolving one could leave the allowed page.
bool has_dot_segment(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/' || rest[i] == '\\') {
      if (is_dot_segment(rest.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const Scalar& sc : scalars(name)) {
    const char32_t c = sc.cp;
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*' ||
        is_control(c)) {
      out += '_';
    } else if (c == 0xFFFD && sc.len == 1) {
      out += "\xEF\xBF\xBD";  // an invalid byte never reaches the file system as is
    } else {
      out.append(name, sc.pos, sc.len);
    }
  }
  return out;
}

std::string text_file_name(std::string_view requested) {
  const std::string clean = sanitize_file_name(requested);
  auto sc = scalars(clean);
  std::size_t b = 0, e = sc.size();
  while (b < e && is_white_space(sc[b].cp)) ++b;
  while (e > b && is_white_space(sc[e - 1].cp)) --e;
  while (b < e && sc[b].cp == '.') ++b;
  while (e > b && sc[e - 1].cp == '.') --e;
  if (e - b > 150) e = b + 150;
  // A file name holds at most 255 bytes: 150 characters of a script such as CJK take more.
  // Leave room for " (n)" and ".txt", and never cut inside a character.
  std::size_t bytes = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (bytes + sc[i].len > kMaxNameBytes) {
      e = i;
      break;
    }
    bytes += sc[i].len;
  }
  std::string name;
  for (std::size_t i = b; i < e; ++i) name.append(clean, sc[i].pos, sc[i].len);
  if (name.empty()) name = "velquin";
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".txt") != 0) name += ".txt";
  return name;
}

std::optional<std::filesystem::path> downloads_folder() {
  // An empty value names no folder: it counts as unset.
  if (auto dir = env_value("CVL_DOWNLOAD_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  auto dir = platform::folders::downloads_dir();
  if (!dir.ok()) return std::nullopt;
  return dir.value();
}

vq::Result<std::string, std::string> save_text_file_body(std::string_view file_name, std::string_view contents) {
  auto folder = downloads_folder();
  if (!folder) return vq::fail(std::string("there is no Downloads folder"));
  if (!platform::files::create_private_folders(*folder).ok()) {
    return vq::fail("cannot create " + folder->string() + ": " + errno_text(errno));
  }

  const std::string name = text_file_name(file_name);
  const std::size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string ext = name.substr(dot);

  // The name is claimed with an exclusive create that follows no link, so an entry that
  // appears between the test and the write is never overwritten: the search just moves on. The
  // text is a transcript or an answer: the file is the user's alone (the write keeps its mode).
  std::filesystem::path chosen = *folder / name;
  for (unsigned long n = 1;; ++n) {
    int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    const int err = errno;
    if (err != EEXIST) return vq::fail("cannot write " + chosen.string() + ": " + errno_text(err));
    chosen = *folder / (stem + " (" + std::to_string(n) + ")" + ext);
  }

  platform::files::WriteOptions options;
  options.create_parents = false;
  auto written = platform::files::write_file_atomic(chosen, contents, options);
  if (!written.ok()) {
    std::error_code ignored;
    std::filesystem::remove(chosen, ignored);
    std::string cause = written.error();
    const std::string prefix = chosen.string() + ": ";
    if (starts_with(cause, prefix)) cause = cause.substr(prefix.size());
    return vq::fail("cannot write " + chosen.string() + ": " + cause);
  }
  return chosen.string();
}

bool is_allowed_link(const LinkPolicy& policy, std::string_view url) {
  if (!policy.site.empty() && starts_with(url, policy.site)) {
    const std::string_view path = url.substr(policy.site.size());
    return path.empty() || path == "/" || path == "/terms" || path == "/privacy" || path == "/security" ||
           path == "/copyright" || update_check::is_download_path(path);
  }
  if (!policy.update_site.empty() && starts_with(url, policy.update_site) &&
      update_check::is_download_path(url.substr(policy.update_site.size()))) {
    return true;
  }
  if (policy.is_license_link && policy.is_license_link(std::string(url))) return true;
  const std::string& project = policy.project_page;
  if (project.empty() || !starts_with(url, project)) return false;
  if (url.size() == project.size()) return true;
  const char next = url[project.size()];
  if (next != '/' && next != '#') return false;
  if (has_dot_segment(url.substr(project.size()))) return false;
  for (const Scalar& sc : scalars(url.substr(project.size()))) {
    const char32_t c = sc.cp;
    // Control characters are refused as well: they have no place in an address handed to
    // another program.
    if (is_white_space(c) || is_control(c) || c == '"' || c == '<' || c == '>' || c == '|' || c == '^' ||
        (c == 0xFFFD && sc.len == 1)) {
      return false;
    }
  }
  return true;
}

vq::Result<void, std::string> open_external_body(const LinkPolicy& policy, platform::Opener& opener,
                                                 const std::string& url) {
  if (!is_allowed_link(policy, url)) return vq::fail(std::string("that address is not allowed"));
  return opener.open_uri(url);
}

void register_files_links_commands(ipc::CommandTable& table, App& app) {
  table.add_sync("save_text_file", [](const ipc::Args& args) -> ipc::Reply {
    const std::string file_name = args.text("fileName");
    const std::string contents = args.text("contents");
    auto saved = save_text_file_body(file_name, contents);
    if (!saved.ok()) return vq::fail(saved.error());
    return ipc::OJson(saved.value());
  });

  table.add_sync("open_external", [&app](const ipc::Args& args) -> ipc::Reply {
    const std::string url = args.text("url");
    LinkPolicy policy{site_address(), project_page_address(), app.is_license_link, {}};
    // A newer release's download page lies under the release source, which need not be the site.
    if (auto source = update_source(); source && source->site.rfind("https://", 0) == 0) policy.update_site = source->site;
    auto opened = open_external_body(policy, *app.opener, url);
    if (!opened.ok()) return vq::fail(opened.error());
    return ipc::null_reply();
  });
}

}  // namespace desktop
