/*
 * Fetches models in two ways: a single file checked against a SHA-256 and then listed as placed in
 * its folder, or a pull that an Ollama server carries out itself. Both report through the job's
 * handle and return a sentence for the user or an error. The pull reads the server's answer as one
 * JSON object per line, and its callbacks share the unfinished text, the last status and the first
 * error.
 */
#include "provider_setup/install/models.h"

#include <cctype>
#include <cstdlib>

#include "../http.h"
#include "placing.h"
#include "platform/json_limits.h"
#include "platform/utf8.h"
#include "provider_setup/url.h"

namespace provider_setup::install {

namespace fs = std::filesystem;

std::string speech_models_base() {
  // The override counts only for plain http to this machine; any other value is silently ignored
  // and the public address is used.
  if (const char* v = std::getenv("CVL_SPEECH_MODELS_URL"); v && *v) {
    auto p = parse_url(v);
    if (p && p->scheme == "http" && (p->host == "127.0.0.1" || p->host == "localhost")) {
      std::string base = v;
      // Callers can append a file name directly: a base ending in "/models" becomes "/models/".
      if (base.back() != '/') base.push_back('/');
      return base;
    }
  }
  return "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
}

InstallResult<std::string> download_model_file(const std::string& url, const fs::path& destination,
                                               const std::string& sha256, const JobContext& job,
                                               const DownloadOptions& options) {
  job.handle->set_phase("Downloading model");
  std::error_code ec;
  // Looks at the name itself, so a link is not taken for an intact model even if its target
  // matches.
  auto st = fs::symlink_status(destination, ec);
  if (!ec && fs::is_regular_file(st)) {
    if (auto have = sha256_file(destination); have && digests_equal(*have, sha256)) {
      return std::string("The model was already downloaded and is intact.");
    }
  }
  auto got = download_verified(url, destination, sha256, job, options);
  if (!got) return vq::fail(got.error());
  // Recorded as Velquin's download: "Delete downloaded models and runtimes" removes what is
  // listed there, and only that.
  std::string digest = sha256;
  // as_placed in placing.cpp compares digests as exact text, so letter case matters in the list.
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto recorded = placing::record_placed(destination.parent_path(),
                                         {destination.filename().string(), static_cast<std::uint64_t>(*got), digest});
  // The model is in place and verified by now, so a failed listing only changes the message, not
  // the success.
  if (!recorded) {
    return "Model downloaded and verified. Velquin could not note it as its own download (" + recorded.error() +
           "), so deleting downloaded models in Your data will leave it.";
  }
  return std::string("Model downloaded and verified.");
}

constexpr std::size_t kMaxStatusLineBytes = 1 << 20;

InstallResult<std::string> ollama_pull(const std::string& base, const std::string& model, const JobContext& job) {
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/pull";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"model", model}, {"stream", true}}.dump();
  req.connect_timeout = std::chrono::seconds(5);
  req.total_timeout = std::chrono::hours(6);
  req.max_redirects = 10;
  req.cancel = job.cancel.get();

  std::string pending;
  std::string last_status;
  std::optional<std::string> error;
  bool set_phase = false;
  auto on_head = [&](const http::Head& head) { return head.status == 200; };
  // Returns false only for a line that reports an error; blank, unreadable or unknown lines are
  // skipped and the pull goes on.
  auto handle_line = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) return true;
    if (platform::json::depth_error(line)) return true;
    // With exceptions off, bad JSON gives a discarded value, which the object check below turns
    // away.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object()) return true;
    if (v.contains("error") && v["error"].is_string()) {
      error = "Ollama could not download the model: " + platform::utf8::excerpt(v["error"].get<std::string>());
      return false;
    }
    if (!v.contains("status") || !v["status"].is_string()) return true;
    last_status = v["status"].get<std::string>();
    // Both counts must be there as unsigned numbers; otherwise the earlier progress stays.
    if (v.contains("total") && v["total"].is_number_unsigned() && v.contains("completed") &&
        v["completed"].is_number_unsigned()) {
      job.handle->set_progress(v["completed"].get<std::uint64_t>(), v["total"].get<std::uint64_t>());
    }
    // "pulling manifest" is shown as it stands, while "pulling" followed by a layer's name becomes
    // "Downloading model".
    const bool layer = last_status.rfind("pulling", 0) == 0 && last_status.find("manifest") == std::string::npos;
    job.handle->set_phase(layer ? "Downloading model" : last_status);
    return true;
  };
  auto on_body = [&](std::string_view bytes) {
    if (!set_phase) {
      job.handle->set_phase("Downloading model");
      set_phase = true;
    }
    pending.append(bytes);
    // Status lines are short; a server that never ends one is refused instead of buffered.
    if (pending.size() > kMaxStatusLineBytes && pending.find('\n') == std::string::npos) {
      error = "Ollama sent a status line longer than 1 MiB";
      return false;
    }
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      if (job.cancelled()) return false;
      // The view points into pending, so the line must be handled before the erase. What is left
      // after the loop is the start of the next line.
      bool go_on = handle_line(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      if (!go_on) return false;
    }
    return true;
  };
  auto r = http::perform(req, on_head, on_body);
  // Cancelling comes first, then the server's own error: on_body stops the transfer for both, and
  // the checks below could otherwise report them as a broken connection.
  if (r.outcome == http::Outcome::Cancelled || job.cancelled()) return vq::fail(InstallError::cancelled());
  if (error) return vq::fail(InstallError::failed(*error));
  if (!r.head_done) return vq::fail(InstallError::failed("Ollama is not answering: " + r.error));
  if (r.head.status != 200) {
    return vq::fail(InstallError::failed("Ollama answered HTTP " + std::to_string(r.head.status) +
                                         " to the download request."));
  }
  if (r.outcome != http::Outcome::Complete) return vq::fail(InstallError::failed("The connection broke: " + r.error));
  if (!set_phase) job.handle->set_phase("Downloading model");
  // The last line may come without a line end and would still be waiting here; it can carry the
  // final status or an error, hence the second check.
  if (!pending.empty()) handle_line(pending);
  if (error) return vq::fail(InstallError::failed(*error));
  // A complete HTTP answer is not enough: the last status read must be exactly "success".
  if (last_status == "success") return model + " is downloaded.";
  return vq::fail(InstallError::failed("The download ended before Ollama reported success."));
}

}  // namespace provider_setup::install
