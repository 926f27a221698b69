// /proc/PID/exe: the link the kernel keeps to a process's executable image.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/process_image.h"
#include "platform/utf8.h"

namespace platform {

namespace {

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const auto& s : utf8::scalars(bytes, utf8::Reading::Strict)) {
    if (s.cp == 0xFFFD) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(s.pos, s.len));
  }
  return out;
}

class ProcImages : public ProcessImages {
 public:
  std::optional<std::string> image_path(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    for (;;) {
      const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
      if (n < 0) return std::nullopt;  // gone, another user's process, kernel thread
      if (static_cast<std::size_t>(n) < buf.size()) {
        std::string_view path(buf.data(), static_cast<std::size_t>(n));
        // An image replaced on disk (an update while the program runs) keeps its old name.
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted) {
          path.remove_suffix(deleted.size());
        }
        return to_valid_utf8(path);
      }
      if (buf.size() >= 65536) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
  }

  std::optional<std::uint32_t> parent(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    // "PID (COMMAND) STATE PPID ...": the command may hold blanks and parentheses, so the fields
    // are counted from its last ')'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::uint64_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid == 0 || ppid > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(ppid);
  }
};

}  // namespace

std::shared_ptr<ProcessImages> system_process_images() { return std::make_shared<ProcImages>(); }

}  // namespace platform
