// A stand-in for llama-server and whisper-server in tests: it takes their command lines and
// answers their readiness probes. How it behaves comes from the "model" file it is given with -m,
// one key=value per line, so a test picks the behaviour by the model file it places:
//   listen-after-ms=N   open the port after N ms (default 0); -1: never
//   ready-after-ms=N    "/health" answers 503 until N ms after the start, then 200 (default 0);
//                       -1: never 200
//   exit-after-ms=N     exit with exit-code after N ms (default: run until killed)
//   exit-code=N         (default 1); the reason is written to standard error first
//   record=PATH         write the process id, the working folder and every argument there,
//                       one per line, when the program starts
//   spawn-child=1       start a child of its own (same process group) that sleeps, and record its
//                       id as a "child=" line in the record
//   inference=N|none    "/inference" answers with status N (default 200), or never
//   inference-body=JSON the body of a 200 answer to "/inference" (default: a sentence of words)
//   starts=PATH         append one line per start to PATH: "{pid} {ms}", the time on the system's
//                       monotonic clock
//   hang-file=PATH      while PATH exists, every connection is taken and never answered (a server
//                       that hangs)
// Answers: GET /health (503 or 200), GET / (200), GET /models and /v1/models (the model list
// with one model, "local", once ready; 503 before), Ollama's /api/version, /api/tags and /api/ps
// (one model, loaded), anything else 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> read_config(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

long number(const std::map<std::string, std::string>& c, const std::string& key, long fallback) {
  auto it = c.find(key);
  return it == c.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

void reply(int fd, int status, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 503 ? "Service Unavailable"
                       : status == 500 ? "Internal Server Error"
                                       : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  std::string all = head + body;
  std::size_t sent = 0;
  while (sent < all.size()) {
    const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, host = "127.0.0.1";
  int port = 8080;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-m" && i + 1 < argc) model = argv[++i];
    else if (a == "--host" && i + 1 < argc) host = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
  }
  const auto config = read_config(model);
  const auto start = Clock::now();

  pid_t helper = 0;
  if (number(config, "spawn-child", 0) == 1) {
    helper = ::fork();
    if (helper == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  if (auto it = config.find("record"); it != config.end()) {
    const std::string tmp = it->second + ".tmp";
    {
      std::ofstream out(tmp);
      out << "pid=" << ::getpid() << "\n";
      out << "cwd=" << std::filesystem::current_path().string() << "\n";
      if (helper > 0) out << "child=" << helper << "\n";
      for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    }
    std::rename(tmp.c_str(), it->second.c_str());
  }

  if (auto it = config.find("starts"); it != config.end()) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::ofstream(it->second, std::ios::app) << ::getpid() << " " << (now.tv_sec * 1000LL + now.tv_nsec / 1000000) << "\n";
  }

  const long exit_after = number(config, "exit-after-ms", -1);
  const int exit_code = static_cast<int>(number(config, "exit-code", 1));
  auto leave = [](int code) {
    std::fprintf(stderr, "fake server: exiting with code %d as its model file says\n", code);
    std::fflush(stderr);
    std::_Exit(code);
  };
  if (exit_after == 0) leave(exit_code);
  if (exit_after > 0) {
    std::thread([exit_after, exit_code, leave] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      leave(exit_code);
    }).detach();
  }

  const long listen_after = number(config, "listen-after-ms", 0);
  if (listen_after < 0) {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(listen_after));

  const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 16) != 0) {
    std::perror("bind");
    return 2;
  }

  const long ready_after = number(config, "ready-after-ms", 0);
  std::vector<int> held;  // connections never answered
  while (true) {
    const int fd = ::accept(srv, nullptr, nullptr);
    if (fd < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path = "/";
    if (auto sp = request.find(' '); sp != std::string::npos) {
      const auto end = request.find(' ', sp + 1);
      path = request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const bool ready = ready_after >= 0 && elapsed >= ready_after;
    if (auto it = config.find("answer"); it != config.end() && it->second == "none") {
      held.push_back(fd);
      continue;
    }
    if (auto it = config.find("hang-file"); it != config.end() && std::filesystem::exists(it->second)) {
      held.push_back(fd);
      continue;
    }
    if (path == "/inference") {
      // The recording is read whole before anything is answered.
      std::size_t length = 0;
      if (auto at = request.find("Content-Length: "); at != std::string::npos) {
        length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      }
      const std::size_t body_at = request.find("\r\n\r\n");
      std::size_t have = body_at == std::string::npos ? 0 : request.size() - body_at - 4;
      while (have < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      const auto it = config.find("inference");
      const std::string how = it == config.end() ? "200" : it->second;
      if (how == "none") {
        held.push_back(fd);
        continue;
      }
      const int status = std::atoi(how.c_str());
      const auto body = config.find("inference-body");
      if (status == 200) reply(fd, 200, body != config.end() ? body->second : R"({"text":" And so my fellow Americans."})");
      else reply(fd, status, R"({"error":"the fake server fails as its model file says"})");
    } else if (path == "/health") {
      if (ready) reply(fd, 200, R"({"status":"ok"})");
      else reply(fd, 503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    } else if (path == "/") {
      reply(fd, 200, R"({"server":"fake"})");
    } else if (path == "/models" || path == "/v1/models") {
      if (ready) reply(fd, 200, R"({"object":"list","data":[{"id":"local","object":"model"}]})");
      else reply(fd, 503, R"({"error":"loading"})");
    } else if (path == "/api/version") {
      reply(fd, 200, R"({"version":"0.0.0-fake"})");
    } else if (path == "/api/tags") {
      reply(fd, 200, R"({"models":[{"name":"qwen3:4b","model":"qwen3:4b","size":2500000000}]})");
    } else if (path == "/api/ps") {
      reply(fd, 200, R"({"models":[{"name":"qwen3:4b","model":"qwen3:4b"}]})");
    } else {
      reply(fd, 404, R"({"error":"not found"})");
    }
    ::close(fd);
  }
}
