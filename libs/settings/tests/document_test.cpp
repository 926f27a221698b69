// Reading and writing the settings document.
#include <gtest/gtest.h>

#include <cctype>

#include "settings/settings.h"

namespace settings {
namespace {

const std::string kDefaultDocument =
    "active_chat = \"llama-cpp-local\"\n"
    "active_transcription = \"whisper-cpp-local\"\n"
    "auto_start_local = true\n"
    "meeting_detect = false\n"
    "setup_dismissed = false\n"
    "\n"
    "[[profiles]]\n"
    "id = \"llama-cpp-local\"\n"
    "name = \"llama.cpp (local)\"\n"
    "protocol = \"openai-chat\"\n"
    "base_url = \"http://127.0.0.1:8081/v1\"\n"
    "model = \"local\"\n"
    "uses_api_key = false\n"
    "\n"
    "[[profiles]]\n"
    "id = \"whisper-cpp-local\"\n"
    "name = \"whisper.cpp (local)\"\n"
    "protocol = \"whisper-cpp\"\n"
    "base_url = \"http://127.0.0.1:8082\"\n"
    "model = \"\"\n"
    "language = \"en\"\n"
    "uses_api_key = false\n"
    "\n"
    "[[profiles]]\n"
    "id = \"openai-chat\"\n"
    "name = \"OpenAI chat\"\n"
    "protocol = \"openai-chat\"\n"
    "base_url = \"https://api.openai.com/v1\"\n"
    "model = \"gpt-4o-mini\"\n"
    "uses_api_key = true\n"
    "\n"
    "[[profiles]]\n"
    "id = \"openai-transcription\"\n"
    "name = \"OpenAI transcription\"\n"
    "protocol = \"openai-transcription\"\n"
    "base_url = \"https://api.openai.com/v1\"\n"
    "model = \"gpt-4o-mini-transcribe\"\n"
    "language = \"en\"\n"
    "uses_api_key = true\n";

Settings decode_ok(std::string_view text) {
  auto r = decode_settings(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Settings{};
}

std::string encode_ok(const Settings& s) {
  auto r = encode_settings(s);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string{};
}

ProviderProfile minimal(std::string id = "a") {
  ProviderProfile p;
  p.id = std::move(id);
  p.name = "A";
  p.protocol = Protocol::OpenAiChat;
  p.base_url = "http://127.0.0.1:8081/v1";
  return p;
}

TEST(Document, DefaultSettingsEncodeByteForByteAndReadBack) {
  EXPECT_EQ(encode_ok(default_settings()), kDefaultDocument);
  EXPECT_EQ(decode_ok(kDefaultDocument), default_settings());
}

TEST(Document, RootSectionLayout) {
  Settings empty;
  empty.auto_start_local = false;
  empty.meeting_detect = true;
  EXPECT_EQ(encode_ok(empty), "profiles = []\nauto_start_local = false\nmeeting_detect = true\nsetup_dismissed = false\n");

  Settings one;
  ProviderProfile p = minimal();
  p.language = "fr";
  p.preset = "groq";
  p.runtime = "llamacpp";
  p.timeout_secs = 30;
  p.uses_api_key = true;
  one.profiles.push_back(p);
  one.active_transcription = "x";
  EXPECT_EQ(encode_ok(one),
            "active_transcription = \"x\"\nauto_start_local = true\nmeeting_detect = false\nsetup_dismissed = false\n\n"
            "[[profiles]]\nid = \"a\"\nname = \"A\"\nprotocol = \"openai-chat\"\nbase_url = \"http://127.0.0.1:8081/v1\"\n"
            "model = \"\"\nlanguage = \"fr\"\nuses_api_key = true\npreset = \"groq\"\nruntime = \"llamacpp\"\n"
            "timeout_secs = 30\n");
  EXPECT_EQ(decode_ok(encode_ok(one)), one);
}

// Each text goes into the form its content allows, and reads back unchanged.
TEST(Document, TextQuotingFormsRoundTrip) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\slash'"},
      {"it's \"quoted\"", "\"\"\"it's \"quoted\"\"\"\""},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"a\\b\nc", "'''\na\\b\nc'''"},
      {"it's a\\b", "'''it's a\\b'''"},
      {"bell\x07", "\"bell\\u0007\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
      {"\"\"\" and '''", "\"\\\"\\\"\\\" and '''\""},
      {"", "\"\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"it's \"\"", "\"\"\"it's \"\"\"\"\""},
      {"\"\"\" it\\'s ''", "'''\"\"\" it\\'s '''''"},
      {"\nstarts with a line feed \"'", "\"\"\"\n\nstarts with a line feed \"'\"\"\""},
      {"cr\ronly \"'", "\"cr\\ronly \\\"'\""},
  };
  for (const auto& c : cases) {
    Settings s;
    ProviderProfile p = minimal();
    p.name = c.text;
    p.model = c.text;
    s.profiles.push_back(p);
    std::string doc = encode_ok(s);
    EXPECT_NE(doc.find("\nname = " + c.written + "\n"), std::string::npos) << "text: " << c.text << "\n" << doc;
    EXPECT_EQ(decode_ok(doc), s) << "text: " << c.text << "\n" << doc;
  }
}

TEST(Document, TextThatIsNotUtf8CannotBeWritten) {
  Settings s;
  ProviderProfile p = minimal();
  p.name = "bad\xFF";
  s.profiles.push_back(p);
  auto r = encode_settings(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "an error occurred when writing a value");
}

TEST(Document, AcceptedShapes) {
  // Empty document: no profiles, auto start on, the other switches off.
  Settings empty = decode_ok("");
  EXPECT_TRUE(empty.profiles.empty());
  EXPECT_FALSE(empty.active_chat);
  EXPECT_TRUE(empty.auto_start_local);
  EXPECT_FALSE(empty.meeting_detect);
  EXPECT_FALSE(empty.setup_dismissed);

  // Byte order mark and CRLF line ends change nothing.
  std::string crlf;
  for (char c : kDefaultDocument) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(decode_ok("\xEF\xBB\xBF" + crlf), default_settings());

  // Only the four required keys; unknown and differently cased keys and tables are skipped.
  Settings s = decode_ok(
      "Active_Chat = \"a\"\nextra = 5\n[other]\nx = [1]\n"
      "[[profiles]]\nid = \"a\"\nname = \"A\"\nprotocol = \"openai-chat\"\nbase_url = \"http://127.0.0.1:8081/v1\"\nNAME = 1\n");
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_FALSE(s.active_chat);
  EXPECT_EQ(s.profiles[0], minimal());

  // Array form, inline array of tables, the table form of the protocol, timeout 0 (validation's business).
  Settings a = decode_ok(
      "profiles = [[\"a\", \"A\", \"openai-chat\", \"http://127.0.0.1:8081/v1\"],"
      " { id = \"b\", name = \"B\", protocol = { whisper-cpp = {} }, base_url = \"http://x\", timeout_secs = 0 },"
      " [\"c\", \"C\", \"speechmatics\", \"wss://h\", \"m\", \"en\", true, \"p\", \"r\", 7, \"ignored\"]]");
  ASSERT_EQ(a.profiles.size(), 3u);
  EXPECT_EQ(a.profiles[0], minimal());
  EXPECT_EQ(a.profiles[1].protocol, Protocol::WhisperCppServer);
  EXPECT_EQ(a.profiles[1].timeout_secs, 0u);
  EXPECT_EQ(a.profiles[2].language, "en");
  EXPECT_TRUE(a.profiles[2].uses_api_key);
  EXPECT_EQ(a.profiles[2].runtime, "r");
  EXPECT_EQ(a.profiles[2].timeout_secs, 7u);
  EXPECT_EQ(decode_ok("profiles = [{ id = \"b\", name = \"B\", protocol = { speechmatics = [] }, base_url = \"x\" }]")
                .profiles[0]
                .protocol,
            Protocol::Speechmatics);
  EXPECT_EQ(decode_ok("[[profiles]]\nid='a'\nname='A'\nprotocol='openai-chat'\nbase_url='x'\ntimeout_secs=4294967295")
                .profiles[0]
                .timeout_secs,
            4294967295u);
}

TEST(Document, ReadsTomlOnePointOneSyntax) {
  Settings s = decode_ok(
      "profiles = [{\n  id = \"a\",\n  name = \"\\x41\\e\",\n  protocol = \"openai-chat\",\n"
      "  base_url = \"http://127.0.0.1:8081/v1\",\n}]\n");
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].name, "A\x1B");
  EXPECT_EQ(decode_ok(encode_ok(s)), s);
}

TEST(Document, UnknownKeysDisappearAfterOneRoundTrip) {
  Settings s = decode_ok("future_switch = true\n" + kDefaultDocument);
  EXPECT_EQ(encode_ok(s), kDefaultDocument);
}

// The last line of a decode error is its message; a positioned error starts with its place.
std::string message_of(const std::string& display) {
  std::string d = display;
  while (!d.empty() && d.back() == '\n') d.pop_back();
  auto nl = d.rfind('\n');
  return nl == std::string::npos ? d : d.substr(nl + 1);
}

struct BadDocument {
  std::string document;
  std::string message;
  int line;  // 0: no position expected
  int column;
};

// Test names: the case number and the expected message in plain ASCII.
std::string case_name(const ::testing::TestParamInfo<BadDocument>& info) {
  std::string n = std::to_string(info.index) + "_";
  for (unsigned char ch : info.param.message.substr(0, 40)) n += std::isalnum(ch) ? static_cast<char>(ch) : '_';
  return n;
}
void PrintTo(const BadDocument& c, std::ostream* os) { *os << c.message; }

class BadDocuments : public ::testing::TestWithParam<BadDocument> {};

TEST_P(BadDocuments, FailWithTheirMessage) {
  const auto& c = GetParam();
  auto r = decode_settings(c.document);
  ASSERT_FALSE(r.ok()) << c.document;
  EXPECT_EQ(message_of(r.error()), c.message) << r.error();
  if (c.line > 0) {
    std::string head = "TOML parse error at line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + "\n";
    EXPECT_EQ(r.error().substr(0, head.size()), head) << r.error();
  }
}

const std::string kProfileHead = "[[profiles]]\n";

INSTANTIATE_TEST_SUITE_P(
    Table, BadDocuments,
    ::testing::Values(
        BadDocument{kProfileHead + "id = \"a\"\nprotocol = \"openai-chat\"\nbase_url = \"x\"\n", "missing field `name`", 0, 0},
        BadDocument{kProfileHead + "protocol = \"openai-chat\"\nbase_url = \"x\"\n", "missing field `id`", 0, 0},
        BadDocument{"auto_start_local = \"false\"\n", "invalid type: string \"false\", expected a boolean", 1, 20},
        BadDocument{"meeting_detect = 1\n", "invalid type: integer `1`, expected a boolean", 1, 18},
        BadDocument{"active_chat = 2.5\n", "invalid type: floating point `2.5`, expected a string", 1, 15},
        BadDocument{"active_chat = [\"a\"]\n", "invalid type: sequence, expected a string", 1, 15},
        BadDocument{kProfileHead + "id='a'\nname='A'\nprotocol='openai-chat'\nbase_url='x'\ntimeout_secs = -1\n",
                    "invalid value: integer `-1`, expected u32", 6, 16},
        BadDocument{kProfileHead + "id='a'\nname='A'\nprotocol='openai-chat'\nbase_url='x'\ntimeout_secs = 4294967296\n",
                    "invalid value: integer `4294967296`, expected u32", 6, 16},
        BadDocument{kProfileHead + "id='a'\nname='A'\nprotocol='openai-chat'\nbase_url='x'\ntimeout_secs = '5'\n",
                    "invalid type: string \"5\", expected u32", 6, 16},
        BadDocument{kProfileHead + "id='a'\nname='A'\nprotocol='OpenAI-Chat'\nbase_url='x'\n",
                    "unknown variant `OpenAI-Chat`, expected one of `openai-chat`, `openai-transcription`, "
                    "`whisper-cpp`, `anthropic-messages`, `speechmatics`",
                    4, 10},
        BadDocument{"profiles = [[\"a\", \"A\", \"openai-chat\"]]\n",
                    "invalid length 3, expected struct ProviderProfile with 10 elements", 0, 0},
        BadDocument{"profiles = [[]]\n", "invalid length 0, expected struct ProviderProfile with 10 elements", 0, 0},
        BadDocument{"profiles = [\"a\"]\n", "invalid type: string \"a\", expected struct ProviderProfile", 0, 0},
        BadDocument{"profiles = [true]\n", "invalid type: boolean `true`, expected struct ProviderProfile", 0, 0},
        BadDocument{"profiles = [1979-05-27]\n", "missing field `id`", 0, 0},
        BadDocument{"[profiles]\nid = \"a\"\n", "invalid type: map, expected a sequence", 0, 0},
        BadDocument{"profiles = [{id='a', name='A', base_url='x', protocol = {}}]\n",
                    "wanted exactly 1 element, found 0 elements", 0, 0},
        BadDocument{"profiles = [{id='a', name='A', base_url='x', protocol = {openai-chat = {}, whisper-cpp = {}}}]\n",
                    "wanted exactly 1 element, more than 1 element", 0, 0},
        BadDocument{"profiles = [{id='a', name='A', base_url='x', protocol = {openai-chat = {x = 1}}}]\n",
                    "expected empty table", 0, 0},
        BadDocument{"profiles = [{id='a', name='A', base_url='x', protocol = {openai-chat = [1]}}]\n",
                    "expected empty array", 0, 0},
        BadDocument{"profiles = [{id='a', name='A', base_url='x', protocol = {openai-chat = 1}}]\n",
                    "expected table, found integer", 0, 0},
        BadDocument{"profiles = [{id='a', name='A', base_url='x', protocol = 3}]\n", "wanted string or table", 0, 0},
        // Keys are examined in byte order: base_url is reported before uses_api_key.
        BadDocument{kProfileHead + "uses_api_key = 'yes'\nid='a'\nname='A'\nprotocol='openai-chat'\nbase_url=5\n",
                    "invalid type: integer `5`, expected a string", 6, 10},
        BadDocument{"a = 1\na = 2\n", "duplicate key", 2, 5},
        BadDocument{"active_chat = = 1\n", "could not determine value type", 1, 15}),
    case_name);

TEST(Document, SyntaxErrorsShowTheSourceLine) {
  auto r = decode_settings("x = 1\nactive_chat = \"caf\xC3\xA9\" = 2\n");
  ASSERT_FALSE(r.ok());
  // The column counts characters, not bytes.
  EXPECT_EQ(r.error().substr(0, r.error().find('\n')), "TOML parse error at line 2, column 22");
  EXPECT_NE(r.error().find("\n2 | active_chat = \"caf\xC3\xA9\" = 2\n"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("  |                      ^\n"), std::string::npos) << r.error();
}

TEST(Document, ErrorsNeverRepeatAPasswordFromTheDocument) {
  auto r = decode_settings("[[profiles]]\nbase_url = \"https://bob:hunter2@host/v1\" junk\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
  // The marker still points at the fault after the shorter excerpt.
  EXPECT_NE(r.error().find("\n2 | base_url = \"https://***@host/v1\" junk\n  |                                  ^"),
            std::string::npos)
      << r.error();

  auto typed = decode_settings("auto_start_local = \"https://bob:hunter2@host\"\n");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().find("hunter2"), std::string::npos) << typed.error();
  EXPECT_NE(typed.error().find("invalid type: string \"https://***@host\", expected a boolean"), std::string::npos);
}

TEST(Protocols, NamesAndRoles) {
  EXPECT_EQ(to_text(Protocol::WhisperCppServer), "whisper-cpp");
  EXPECT_EQ(variant_name(Protocol::WhisperCppServer), "WhisperCppServer");
  for (Protocol p : kAllProtocols) EXPECT_EQ(protocol_from_text(to_text(p)), p);
  EXPECT_FALSE(protocol_from_text("Speechmatics"));
  EXPECT_TRUE(is_chat(Protocol::OpenAiChat));
  EXPECT_TRUE(is_chat(Protocol::AnthropicMessages));
  EXPECT_FALSE(is_chat(Protocol::OpenAiTranscription));
  EXPECT_FALSE(is_chat(Protocol::Speechmatics));
}

TEST(Errors, DisplayTemplates) {
  EXPECT_EQ(SettingsError::missing_key("openai-chat").message(), "no API key stored for provider 'openai-chat'");
  EXPECT_EQ(SettingsError::file("x").message(), "settings file: x");
  EXPECT_EQ(SettingsError::parse("x").message(), "could not parse settings: x");
  EXPECT_EQ(SettingsError::invalid("x").message(), "invalid settings: x");
  EXPECT_EQ(SettingsError::key_store("x").message(), "key store: x");
  EXPECT_EQ(SettingsError::setup("x").message(), "provider setup: x");
}

}  // namespace
}  // namespace settings
