// Model downloads: a speech-model file for whisper.cpp (verified download, skipped when an
// intact copy is in place) and a chat model pulled by a running Ollama server.
#pragma once

#include <filesystem>
#include <string>

#include "provider_setup/install/download.h"
#include "provider_setup/install/job.h"

namespace provider_setup::install {

// Base address of the whisper.cpp model files; CVL_SPEECH_MODELS_URL may name a loopback
// address instead (tests). Ends with "/".
std::string speech_models_base();

InstallResult<std::string> download_model_file(const std::string& url, const std::filesystem::path& destination,
                                               const std::string& sha256, const JobContext& job,
                                               const DownloadOptions& options);

// POST {base}/api/pull and follow Ollama's progress lines.
InstallResult<std::string> ollama_pull(const std::string& base, const std::string& model, const JobContext& job);

}  // namespace provider_setup::install
