// Question detection: which final lines of the other side hold a question worth answering.
// Pure text rules, tuned for speech as a recogniser writes it: questions without a question mark,
// fillers in front, and talk about the call itself that must never trigger an answer.

export const LEAD_IN_PATTERN =
  /^(?:(?:and|so|okay|ok|alright|all right|right|well|great|good|perfect|cool|sure|yeah|yes|now|then|um|uh|hmm|thanks|thank you|nice|awesome|excellent|wonderful)\b[,.!]?\s+)+/i;
export const GREETING_PATTERN =
  /^(?:hi|hello|hey|good (?:morning|afternoon|evening)|how are you|how'?s it going|how is it going|how'?s your (?:day|morning|week|afternoon)|how has your (?:day|week)|nice to meet you|pleasure to meet you|welcome|thanks? (?:for|so much|a lot)|thank you (?:for|so much|very much)|have a (?:good|great|nice))\b/i;
export const AGENDA_PATTERN = /\b(?:next|following|last|final|first) (?:topic|question|part|section|item|agenda item|slide)\b/i;
export const FOLLOW_UP_PATTERN =
  /\b(?:explain|clarify|elaborate|simplify|rephrase|break (?:it |that |this )?down|go over|go through|walk (?:me|us) through|talk (?:me|us) through|say more about|tell (?:me|us) more about|repeat|recap|summari[sz]e)\b/i;
export const BARE_PROMPT_PATTERN =
  /^(?:please\s+)?(?:tell (?:me|us)|say|go on|elaborate|continue|explain|describe)(?: me| us)?(?: more| again| further| that| it| this)?\s*[.!?]*$/i;
export const WH_START_PATTERN = /^(?:who|who's|whom|whose|what|what's|whats|when|where|where's|why|how|how's|which)\b/i;
export const ASKS_YOU_PATTERN = /^(?:can|could|would|will|do|does|did|have|has|are|is|was|were|should|may|might)\s+you\b/i;
export const IS_THERE_PATTERN = /^(?:is|are) there\b/i;
export const REQUEST_PATTERN =
  /^(?:please\s+)?(?:tell (?:me|us)|describe|explain|walk (?:me|us) through|talk (?:me|us) through|take (?:me|us) through|talk (?:to|with) (?:me|us) about|remind (?:me|us)|run (?:me|us) through|give (?:me|us)|share (?:an?|your|with us|more|some|a bit|about)|introduce yourself|introduce|elaborate|expand on|outline|summari[sz]e|compare|discuss|detail|clarify|define|list|name|show (?:me|us)|go over|go through|talk about|speak (?:about|to)|say (?:something|a (?:few|bit))|provide|recall|think of|imagine|pretend|suppose|assume)\b/i;
export const TASK_PATTERN =
  /^(?:please\s+)?(?:design|implement|write|build|sketch|architect|develop|create|code|solve|model|draw|diagram|optimi[sz]e|refactor|debug|fix|extend|modify)\s+(?:up\s+)?(?:a|an|the|me|us|your|my|our|some|this|these|one|two|three)\b/i;
export const TOPIC_PATTERN =
  /^(?:let'?s|let us|lets|why don'?t we|shall we|can we|could we|i'?d like to)\s+(?:talk|discuss|dive|dig|go over|go through|focus|start (?:with|by|off)|begin with|look at|cover|explore|spend (?:some )?time)\b/i;
export const PRONOUN_PATTERN = /\b(?:that|this|those|these|it|them|there)\b/i;
const INTRODUCE_PATTERN = /^(?:please\s+)?introduce yourself/i;

const LOGISTICS_SOURCES = [
  "\\b(?:can|could|do|did|will) (?:you|we) (?:hear|see) (?:me|us|my|the|that|everything)\\b",
  "\\b(?:can|could) you (?:please )?(?:turn|switch) (?:on|off|your|the|up|down)\\b",
  "\\b(?:can|could) (?:everyone|anyone|anybody|you all|all of you) (?:see|hear)\\b",
  "\\b(?:weather|traffic|weekend|commute|vacation|holiday)\\b(?!.*\\b(?:project|team|role|work|code|system|design|experience)\\b)",
  "\\b(?:can|could) you (?:mute|unmute|speak up|speak louder|repeat that|say that again|share your screen|share the screen|turn up)\\b",
  "\\bshare (?:your|the|my) screen\\b",
  "\\b(?:is|are) (?:my|the|our) (?:audio|sound|mic|microphone|camera|video|screen|connection|internet)\\b",
  "\\bare you (?:there|still there|ready|able to hear|with us)\\b",
  "\\b(?:am i|are we) (?:audible|muted|frozen|breaking up|live|recording)\\b",
  "\\bdoes that (?:make sense|sound good|work)\\b",
  "\\bis that (?:okay|ok|alright|fine|clear|good|right)\\b",
  "\\b(?:shall|should) we (?:begin|start|get started|proceed|continue)\\b",
  "\\blet'?s (?:get started|begin|continue|proceed|wrap up|wrap this up|call it)\\b|\\blet'?s start\\s*[.!?]?$",
  "\\bgive me a (?:second|moment|minute|sec)\\b",
  "\\b(?:one|just a) (?:moment|second|sec|minute)\\b",
  "\\b(?:hold on|bear with me|hang on|just a sec)\\b",
  "\\blet me (?:share|pull up|find|check|just|grab|get|see if)\\b",
  "\\bwho else is (?:joining|here|coming|on)\\b",
  "\\b(?:is|are) (?:everyone|anyone|anybody|somebody) (?:here|on|joining|there|else)\\b",
  "\\bmove (?:on|along|ahead)\\b",
  "\\bsorry (?:about that|for the|i (?:didn'?t|missed|can'?t|couldn'?t))\\b",
  "\\b(?:you|we) (?:cut out|are cutting out|froze|are frozen)\\b",
];
export const LOGISTICS_PATTERN = new RegExp(LOGISTICS_SOURCES.join("|"), "i");

const INTEREST_SOURCES = [
  "\\b(?:i'?d|i would|we'?d|we would|i'?m|i am|we'?re|we are)\\b.{0,20}\\b(?:like|love|want|curious|interested|keen|hoping|eager)\\b.{0,30}\\b(?:to (?:hear|know|learn|understand|see|ask|discuss|talk|explore|dig|get)|you to|about|how|what|why|whether|if)\\b",
  "\\bi(?:'ve| have)? (?:was )?wonder(?:ing)?\\b.{0,5}\\b(?:if|what|how|why|whether|about|who|when|where|which)\\b",
  "\\bi (?:wanted|want|need) to (?:ask|know|understand|hear)\\b",
  "\\b(?:tell me|let me hear|i need to know|i want to know|i'?d like to know)\\b.{3,}",
  "\\bcurious (?:about|how|what|why|whether|if)\\b",
  "\\b(?:hoping|hope) (?:you|that you) (?:could|can|would|might)\\b",
];
export const INTEREST_PATTERN = new RegExp(INTEREST_SOURCES.join("|"), "i");

/** Ends with "?", optionally followed by white space and closing quotes or brackets. */
const QUESTION_MARK = /\?\s*["')\]]*$/;
/** White space after . ? ! and before a capital, a quote or an opening parenthesis. */
const SENTENCE_BOUNDARY = /(?<=[.?!])\s+(?=[A-Z"'(])/;
/** The second word begins with a capital and is not the single word "I" (case-sensitive). */
const SECOND_WORD_CAPITAL = /^\S+\s+(?!I\b)[A-Z]/;

export const CONTEXT_MAX_CHARS = 240;
const LEAD_IN_PASSES = 4;

function collapse(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

export function word_count(text: string): number {
  return text.split(/\s+/).filter((w) => w !== "").length;
}

export function split_sentences(text: string): string[] {
  const flat = collapse(text);
  if (!flat) return [];
  return flat
    .split(SENTENCE_BOUNDARY)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function normalise_question_text(text: string): string {
  let t = collapse(text);
  for (let pass = 0; pass < LEAD_IN_PASSES; pass++) {
    const m = LEAD_IN_PATTERN.exec(t);
    if (!m || m[0].length === 0) break;
    t = t.slice(m[0].length);
  }
  return t;
}

export function is_question(sentence: string): boolean {
  const t = sentence.trim();
  if (!t) return false;
  const n = normalise_question_text(t);
  const w = word_count(n);
  if (w < 2) return false;
  if (BARE_PROMPT_PATTERN.test(n) || GREETING_PATTERN.test(n) || GREETING_PATTERN.test(t) || LOGISTICS_PATTERN.test(n)) return false;
  const q = QUESTION_MARK.test(n);
  const wh = WH_START_PATTERN.test(n);
  const asksYou = ASKS_YOU_PATTERN.test(n);
  const request = REQUEST_PATTERN.test(n);
  if (AGENDA_PATTERN.test(n)) return FOLLOW_UP_PATTERN.test(n) && (q || request || asksYou);
  return (
    (w >= 3 && q) ||
    (w === 2 && q && wh && SECOND_WORD_CAPITAL.test(n)) ||
    (wh && w >= 4) ||
    ((asksYou || IS_THERE_PATTERN.test(n)) && w >= 4) ||
    (TASK_PATTERN.test(n) && w >= 4) ||
    (request && (w >= 3 || INTRODUCE_PATTERN.test(n))) ||
    (TOPIC_PATTERN.test(n) && w >= 4) ||
    (INTEREST_PATTERN.test(n) && w >= 5)
  );
}

/** The question text of one final line of the other side, or null when it holds none. */
export function extract_questions(text: string): string | null {
  const sentences = split_sentences(text);
  const accepted = sentences.map(is_question);
  const taken: string[] = [];
  sentences.forEach((s, i) => {
    if (!accepted[i]) return;
    if (i > 0 && PRONOUN_PATTERN.test(s)) {
      const prev = sentences[i - 1];
      if (!accepted[i - 1] && prev.length <= CONTEXT_MAX_CHARS && !GREETING_PATTERN.test(prev) && !LOGISTICS_PATTERN.test(prev)) taken.push(prev);
    }
    taken.push(s);
  });
  return taken.length > 0 ? taken.join(" ") : null;
}
