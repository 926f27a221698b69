/*
 * Fits the parts of a question prompt into a model's context window using estimated token counts.
 * fit_prompt reserves room for the reply, shares the rest between question, instructions, notes
 * and conversation, then measures the assembled text and repeats with a smaller share if it is too
 * large. Long sections go through condense_section, which keeps the opening and the most relevant
 * pieces, while single texts go through shorten_to_tokens, which cuts out the middle. Sizes are
 * unsigned, so the arithmetic saturates instead of wrapping around.
 */
#include "ai_providers/budget.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ai_providers::budget {
namespace {

using u64 = std::uint64_t;
constexpr u64 kMax = std::numeric_limits<u64>::max();

// Stops at zero: sub(100, 300) is 0. When the fixed costs exceed the window, the shares derived
// from it become 0 instead of a huge number.
u64 sub(u64 a, u64 b) { return a > b ? a - b : 0; }
u64 add(u64 a, u64 b) { return a > kMax - b ? kMax : a + b; }
u64 mul(u64 a, u64 b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > kMax ? kMax : static_cast<u64>(p);
}
// p percent of x, rounded down.
u64 percent(u64 x, u64 p) { return static_cast<u64>(static_cast<unsigned __int128>(x) * p / 100); }

u64 saturating_ceil(double v) {
  double c = std::ceil(v);
  // Written as a negation because every comparison with NaN is false.
  if (!(c > 0)) return 0;  // negative or NaN
  // The constant is 2^64, the first double that no longer fits; casting it or anything larger
  // would be undefined behaviour.
  if (c >= 18446744073709551616.0) return kMax;
  return static_cast<u64>(c);
}

// Byte offsets of every code point start, plus the end.
std::vector<size_t> code_point_offsets(std::string_view s) {
  std::vector<size_t> offs;
  offs.reserve(s.size() + 1);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    offs.push_back(static_cast<size_t>(i));
    UChar32 c;
    // Moves i past one sequence. Malformed bytes also advance it, so the loop ends on any input.
    U8_NEXT(p, i, n, c);
    (void)c;
  }
  offs.push_back(s.size());
  return offs;
}

// Stems are matched as substrings, so "responsib" covers both "responsible" and "responsibility".
// They must be lower case, because the text is lowered before the search.
constexpr std::array<std::string_view, 18> kKeywords = {
    "require", "must", "experience", "skill", "responsib", "qualif", "years", "proficien", "knowledge",
    "lead",    "own",  "team",       "degree", "preferred", "stack", "salary", "location", "remote"};

bool blank(std::string_view s) { return trim_start_white_space(s).empty(); }

}  // namespace

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language settings; Turkish rules,
  // for example, would lower "I" differently.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_start_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A malformed sequence gives a negative c and counts as text, so trimming stops there. The
    // returned view points into the caller's buffer.
    if (c < 0 || !u_isUWhiteSpace(c)) return text.substr(static_cast<size_t>(start));
  }
  return text.substr(text.size());
}

// Walks backwards one code point at a time. The result is always a prefix of text, so a caller may
// use its size to truncate the original string.
std::string_view trim_end_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(text.size());
  while (i > 0) {
    int32_t end = i;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return text.substr(0, static_cast<size_t>(end));
  }
  return text.substr(0, 0);
}

// Counts a third of a token per ASCII character and 1.2 per other code point, each sum rounded up.
// "héllo wörld" has 9 ASCII characters and 2 others: 3 + 3 = 6 tokens.
u64 estimate_tokens(std::string_view text) {
  u64 ascii = 0;
  u64 other = 0;
  for (unsigned char c : text) {
    if (c < 0x80) ++ascii;
    else if (c >= 0xC0) ++other;  // a lead byte starts one code point; continuation bytes do not
  }
  return add(saturating_ceil(static_cast<double>(other) * 1.2), saturating_ceil(static_cast<double>(ascii) / 3.0));
}

// Keeps about 70 percent of the allowed characters from the start and 30 percent from the end,
// with a marker between them. For 600 ASCII letters and a budget of 100, the target is 92 and the
// search settles on 275 characters: the first 192 and the last 83.
std::string shorten_to_tokens(std::string_view text, u64 budget) {
  if (estimate_tokens(text) <= budget) return std::string(text);
  const u64 target = std::max<u64>(sub(budget, 8), 1);
  const std::vector<size_t> offs = code_point_offsets(text);
  const size_t n = offs.size() - 1;
  auto head_of = [&](size_t h) { return text.substr(0, offs[h]); };
  auto tail_of = [&](size_t t) { return text.substr(offs[n - t]); };
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    // Rounded up so that lo = mid always makes progress; rounding down would loop forever once hi
    // is lo + 1. Counting in code points keeps the cuts from splitting a UTF-8 character.
    size_t mid = lo + (hi - lo + 1) / 2;
    size_t h = 7 * mid / 10;
    if (add(estimate_tokens(head_of(h)), estimate_tokens(tail_of(mid - h))) > target) hi = mid - 1;
    else lo = mid;
  }
  const size_t h = 7 * lo / 10;
  std::string out(trim_end_white_space(head_of(h)));
  out += '\n';
  out += kShortenedMarker;
  out += '\n';
  out += trim_start_white_space(tail_of(lo - h));
  return out;
}

// Each keyword counts once, however often it occurs: "5 years experience, remote" scores 3.
unsigned relevance_score(std::string_view piece) {
  const std::string lower = to_lower(piece);
  unsigned score = 0;
  for (auto kw : kKeywords) {
    if (lower.find(kw) != std::string::npos) ++score;
  }
  return score;
}

std::string condense_section(std::string_view text, u64 budget) {
  if (estimate_tokens(text) <= budget) return std::string(text);

  std::vector<std::string_view> pieces;
  auto add_piece = [&](std::string_view p) {
    if (!blank(p)) pieces.push_back(p);
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t brk = text.find("\n\n", pos);
    std::string_view block = text.substr(pos, brk == std::string_view::npos ? std::string_view::npos : brk - pos);
    // Lines of the block: split at "\n", a trailing "\r" removed, a final empty line not counted.
    std::vector<std::string_view> lines;
    size_t lp = 0;
    while (lp < block.size()) {
      size_t nl = block.find('\n', lp);
      std::string_view ln = block.substr(lp, nl == std::string_view::npos ? std::string_view::npos : nl - lp);
      if (!ln.empty() && ln.back() == '\r') ln.remove_suffix(1);
      lines.push_back(ln);
      if (nl == std::string_view::npos) break;
      lp = nl + 1;
    }
    // A long block is split into lines so that it can be kept in part; shorter blocks stay whole
    // and are kept or dropped as a unit.
    if (lines.size() > 12) {
      for (auto ln : lines) add_piece(ln);
    } else {
      add_piece(block);
    }
    if (brk == std::string_view::npos) break;
    pos = brk + 2;
  }
  // With one or two pieces there is too little to choose from, so the middle is cut out instead.
  if (pieces.size() < 3) return shorten_to_tokens(text, budget);

  // The 18 tokens are held back for the markers that replace dropped pieces.
  const u64 d = sub(budget, 18);
  std::vector<u64> cost(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) cost[i] = add(estimate_tokens(pieces[i]), 1);
  std::vector<bool> kept(pieces.size(), false);
  u64 used = 0;
  // The opening gets up to 45 percent and stops at the first piece that does not fit. With a
  // budget of 218, d is 200 and the opening 90, so of pieces costing 40 each the first two are
  // kept; the others compete for the remaining 120.
  const u64 opening = percent(d, 45);
  size_t first_rest = 0;
  for (; first_rest < pieces.size(); ++first_rest) {
    if (add(used, cost[first_rest]) > opening) break;
    kept[first_rest] = true;
    used = add(used, cost[first_rest]);
  }
  // Scores are computed once per piece; the order is the same as scoring at every comparison.
  std::vector<size_t> order;
  std::vector<unsigned> score(pieces.size(), 0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!kept[i]) {
      order.push_back(i);
      score[i] = relevance_score(pieces[i]);
    }
  }
  // The sort must be stable so that equal scores keep document order and earlier pieces win.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  for (size_t i : order) {
    // A piece that is too large is passed over, not a reason to stop, as a smaller one further on
    // may still fit.
    if (add(used, cost[i]) <= d) {
      kept[i] = true;
      used = add(used, cost[i]);
    }
  }
  if (std::none_of(kept.begin(), kept.end(), [](bool k) { return k; })) return shorten_to_tokens(text, budget);

  std::string out;
  // Rebuilds the text in document order; a run of dropped pieces becomes a single marker.
  for (size_t i = 0; i < pieces.size();) {
    if (kept[i]) {
      out += pieces[i];
      out += "\n\n";
      ++i;
      continue;
    }
    while (i < pieces.size() && !kept[i]) ++i;
    out += kShortenedMarker;
    if (i < pieces.size()) out += "\n\n";
  }
  out.resize(trim_end_white_space(out).size());
  // Many separate gaps can need more marker text than was held back, so the finished text is
  // measured again.
  if (estimate_tokens(out) > budget) return shorten_to_tokens(out, budget);
  return out;
}

// Joins the parts in a fixed order with blank lines between them. A blank part is skipped together
// with its heading. fit_prompt also calls this without notes and instructions to measure the part
// that cannot shrink.
std::string build_system_text(const AskPrompt& prompt, const std::optional<std::string>& notes,
                              const std::optional<std::string>& instructions) {
  std::string out;
  auto part = [&](std::string_view text, std::string_view prefix) {
    if (blank(text)) return;
    if (!out.empty()) out += "\n\n";
    out += prefix;
    out += text;
  };
  part(prompt.head, "");
  if (notes) part(*notes, "Background notes:\n");
  part(prompt.style, "");
  if (instructions) part(*instructions, "Extra instructions from the user:\n");
  if (prompt.tail) part(*prompt.tail, "");
  return out;
}

PromptBudget fit_prompt(const AskPrompt& prompt, std::uint32_t window, std::uint32_t reply_cap) {
  const u64 w = std::max<u64>(window, 512);
  // The reserve is a quarter of the window, at least 256 and at most reply_cap. The floor of 128
  // is applied last and so overrides a smaller cap. A window of 4096 with a cap of 2048 reserves
  // 1024.
  u64 r = std::min<u64>(std::max<u64>(w / 4, 256), reply_cap);
  r = std::max<u64>(r, 128);
  const u64 fixed = add(add(r, 96), mul(1500, prompt.image_count));
  u64 extra = 0;

  // Fixed across passes.
  const u64 base_system = add(estimate_tokens(build_system_text(prompt, std::nullopt, std::nullopt)), 24);
  const u64 nt = prompt.notes ? estimate_tokens(*prompt.notes) : 0;
  const u64 it = prompt.instructions ? estimate_tokens(*prompt.instructions) : 0;
  std::vector<u64> line_cost(prompt.conversation.size());
  // k is what the whole conversation would need: 12 tokens plus each line and 2 more. Lines of 10
  // and 20 tokens need 46.
  u64 k = 12;
  for (size_t i = 0; i < prompt.conversation.size(); ++i) {
    line_cost[i] = estimate_tokens(prompt.conversation[i]);
    k = add(k, add(line_cost[i], 2));
  }
  const u64 question_tokens = estimate_tokens(prompt.question);

  PromptBudget result;
  while (true) {
    const u64 i0 = sub(w, add(fixed, extra));
    // The question may take a quarter of the available room, but never has less than 64 tokens to
    // use.
    const u64 q_cap = std::max<u64>(i0 / 4, 64);
    bool question_shortened = false;
    std::string question;
    if (question_tokens > q_cap) {
      question = shorten_to_tokens(prompt.question, q_cap);
      question_shortened = true;
    } else {
      question = prompt.question;
    }
    const u64 i = sub(sub(i0, base_system), estimate_tokens(question));

    // Instructions get up to 30 percent, notes up to 45, and the conversation the rest; what is
    // left over goes to them in that same order. With i = 2000, it = 100, nt = 1500 and k = 500,
    // the first shares are 100, 900 and 500, and the spare 500 raises the notes to 1400.
    u64 n = std::min(percent(i, 30), it);
    u64 o = std::min(percent(i, 45), nt);
    u64 p = std::min(sub(sub(i, n), o), k);
    u64 left = sub(sub(sub(i, n), o), p);
    u64 grow = std::min(it - n, left);
    n += grow;
    left -= grow;
    grow = std::min(nt - o, left);
    o += grow;
    left -= grow;
    p += std::min(k - p, left);

    std::optional<std::string> notes = prompt.notes;
    if (notes && o < nt) notes = condense_section(*prompt.notes, o);
    std::optional<std::string> instructions = prompt.instructions;
    if (instructions && n < it) instructions = condense_section(*prompt.instructions, n);

    const u64 b = sub(p, 12);
    // The per-line cap keeps one huge line from crowding out the rest. Measured against the
    // conversation's own size it would cut the longest line of a short conversation in any
    // window, however roomy; so lines stay whole when the whole conversation fits its share
    // and no line exceeds the cap the room left for the conversation would give. Everywhere
    // else the cap follows the conversation's share.
    const u64 room = sub(sub(i, n), o);
    const u64 room_cap = std::max<u64>(sub(room, 12) / 3, 40);
    bool whole = p >= k;
    for (size_t j = 0; whole && j < line_cost.size(); ++j) whole = line_cost[j] <= room_cap;
    const u64 cap = whole ? kMax : std::max<u64>(b / 3, 40);
    u64 used = 0;
    u64 shortened = 0;
    std::vector<std::string> kept;  // newest first
    size_t idx = prompt.conversation.size();
    // Goes from the newest line back and stops at the first that does not fit, so the kept lines
    // are an unbroken run up to the latest one.
    while (idx > 0) {
      --idx;
      const std::string& line = prompt.conversation[idx];
      std::string taken;
      u64 cost = line_cost[idx];
      if (cost > cap) {
        taken = shorten_to_tokens(line, cap);
        // Measured again because the shortened line rarely comes out at exactly the cap.
        cost = estimate_tokens(taken);
        ++shortened;
      } else {
        taken = line;
      }
      used = add(used, add(cost, 2));
      if (used > b) break;
      kept.push_back(std::move(taken));
    }
    const u64 left_out = prompt.conversation.size() - kept.size();

    std::string system = build_system_text(prompt, notes, instructions);
    std::string conversation;
    if (!kept.empty()) {
      if (left_out > 0) conversation = kDroppedLinesMarker;
      // kept is newest first, so it is read backwards to restore the spoken order.
      for (size_t j = kept.size(); j > 0; --j) {
        conversation += kept[j - 1];
        if (j > 1) conversation += '\n';
      }
    }
    // The real texts are measured here, since section headings and markers were not part of the
    // shares. The 24 and 1500 must match the amounts used in base_system and fixed.
    const u64 prompt_tokens = add(add(add(add(mul(1500, prompt.image_count), 24), estimate_tokens(system)),
                                      estimate_tokens(conversation)),
                                  estimate_tokens(question));
    const u64 total = add(add(prompt_tokens, r), 96);

    // Each pass overwrites the result, so the caller gets the last pass, even when the loop ends
    // without reaching the window size.
    result.system = std::move(system);
    result.conversation = std::move(conversation);
    result.question = std::move(question);
    BudgetReport& rep = result.report;
    rep.notes_tokens = nt;
    rep.notes_kept_tokens = notes ? estimate_tokens(*notes) : 0;
    rep.instructions_tokens = it;
    rep.instructions_kept_tokens = instructions ? estimate_tokens(*instructions) : 0;
    rep.lines_left_out = left_out;
    rep.lines_shortened = shortened;
    rep.window = static_cast<std::uint32_t>(w);
    rep.reply_reserve = static_cast<std::uint32_t>(r);
    rep.prompt_tokens = static_cast<std::uint32_t>(std::min<u64>(prompt_tokens, std::numeric_limits<std::uint32_t>::max()));
    rep.question_shortened = question_shortened;
    rep.reduced = left_out != 0 || shortened != 0 || n < it || o < nt || question_shortened;
    result.max_tokens = static_cast<std::uint32_t>(r);

    if (total <= w || extra > w) break;
    // Once the shareable budget is exhausted every further pass gives this same result.
    if (add(fixed, extra) >= w) break;
    // Adds the overshoot plus 16, so each pass has less to share and the loop must end. A total of
    // 4150 in a window of 4096 raises extra from 0 to 70.
    extra = add(add(extra, total - w), 16);
  }
  return result;
}

}  // namespace ai_providers::budget
