/*
 * Checks the embedded page against itself rather than against fixed file names. The script and
 * stylesheet are found by suffix, since their names can change with a build, and are then compared
 * with what the entry page, the path resolver and the policy say about them. The script hash is
 * recomputed with OpenSSL from the embedded bytes, so a stale hash table fails the test.
 */
#include "ui_assets/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

const ui_assets::Asset* first_with_suffix(std::string_view suffix) {
  for (const auto& a : ui_assets::all()) {
    if (a.path.ends_with(suffix)) return &a;
  }
  return nullptr;
}

std::string sha256_base64(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // 32 digest bytes encode to 44 Base64 characters, and EVP_EncodeBlock adds a terminating NUL
  // that its return value does not count.
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

TEST(UiAssets, EntryPageReferencesEmbeddedBundleAndStylesheet) {
  const auto* index = ui_assets::find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(ui_assets::is_html(*index));
  const auto* js = first_with_suffix(".js");
  const auto* css = first_with_suffix(".css");
  ASSERT_NE(js, nullptr);
  ASSERT_NE(css, nullptr);
  // The leading dot makes this a relative reference, "./assets/..." for a path of "/assets/...".
  EXPECT_NE(index->data.find("." + std::string(js->path)), std::string_view::npos);
  EXPECT_NE(index->data.find("." + std::string(css->path)), std::string_view::npos);
  // The policy's script-src has no 'unsafe-inline', so an inline script would be blocked unless
  // its hash were listed.
  EXPECT_EQ(index->data.find("<script>"), std::string_view::npos) << "no inline script";
  EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
  EXPECT_FALSE(ui_assets::is_html(*js));
}

TEST(UiAssets, RequestPathsMapToFilesWithFallbacks) {
  const auto* index = ui_assets::find("/index.html");
  const auto* js = first_with_suffix(".js");
  const auto* css = first_with_suffix(".css");
  ASSERT_TRUE(index && js && css);
  std::string js_escaped(js->path);
  auto dash = js_escaped.find('-');
  ASSERT_NE(dash, std::string::npos);
  // 0x2D is '-', so decoding must restore the exact path; otherwise the lookup would fall through
  // to the entry page.
  js_escaped.replace(dash, 1, "%2D");

  struct Case {
    std::string request;
    const ui_assets::Asset* expected;
  } cases[] = {
      {"", index},
      {"/", index},
      {"/index.html", index},
      {"/index", index},                    // ".html" appended
      {"/no/such/file.js", index},          // unknown paths get the entry page
      {std::string(css->path) + "/", css},  // one trailing slash dropped
      {js_escaped, js},                     // percent-decoded before the lookup
      {"/%zz", index},                      // an invalid escape stays literal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui_assets::resolve_request(c.request), c.expected) << c.request;
  }
  std::string missing;
  EXPECT_EQ(ui_assets::resolve_request("/settings", &missing), index);
  EXPECT_EQ(missing, "/settings");
  // Cleared because an exact hit does not write to it; the old "/settings" would otherwise remain.
  missing.clear();
  EXPECT_EQ(ui_assets::resolve_request(std::string(css->path), &missing), css);
  EXPECT_EQ(missing, "");
}

// Covers lowercase hex digits, a percent sign at the very end, an escape cut short and one whose
// first digit is not hex.
TEST(UiAssets, PercentDecoding) {
  EXPECT_EQ(ui_assets::percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(ui_assets::percent_decode("100%"), "100%");
  EXPECT_EQ(ui_assets::percent_decode("%4"), "%4");
  EXPECT_EQ(ui_assets::percent_decode("%g1"), "%g1");
}

TEST(UiAssets, ScriptHashMatchesEmbeddedBundleAndEntersPolicy) {
  const auto* js = first_with_suffix(".js");
  ASSERT_NE(js, nullptr);
  // With exactly one hash, entry 0 must belong to the script found by suffix.
  ASSERT_EQ(ui_assets::script_hashes().size(), 1u);
  const std::string expected = "'sha256-" + sha256_base64(js->data) + "'";
  EXPECT_EQ(ui_assets::script_hashes()[0], expected);
  // 8 characters for the opening quote and "sha256-", 44 of Base64 and the closing quote make 53.
  EXPECT_EQ(expected.size(), 53u);

  const std::string csp = ui_assets::content_security_policy();
  EXPECT_NE(csp.find("script-src 'self' " + expected), std::string::npos) << csp;
  for (const char* d : {"base-uri 'none'", "connect-src ipc: http://ipc.localhost", "default-src 'self'",
                        "font-src 'self' data:", "form-action 'none'", "frame-src 'none'",
                        "img-src 'self' data: blob:", "object-src 'none'", "style-src 'self' 'unsafe-inline'"}) {
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  }
  // The semicolon right after 'self' shows that the given list replaced the default sources
  // instead of being added to them.
  EXPECT_NE(ui_assets::content_security_policy("'self'").find("connect-src 'self';"), std::string::npos);
}

}  // namespace
