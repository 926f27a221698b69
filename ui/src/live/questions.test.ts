import { describe, expect, it } from "vitest";
import { extract_questions, is_question, normalise_question_text, split_sentences, word_count } from "./questions";

const LONG_SENTENCE =
  "We spent most of the last two years rebuilding the billing platform from the ground up, moving every customer account, invoice and payment record out of the old monolith into a set of smaller services that each own their data and publish events to the others.";

// One final line of the other side, and the question text it yields (null: none).
const LINES: [string, string | null][] = [
  // Asked.
  ["So, okay, um, what is your biggest strength?", "So, okay, um, what is your biggest strength?"],
  ["Tell me about yourself.", "Tell me about yourself."],
  ["Introduce yourself", "Introduce yourself"],
  ["How's the project going?", "How's the project going?"],
  ["Why Kafka?", "Why Kafka?"],
  ["Tell me more about that.", "Tell me more about that."],
  ["Design a URL shortener.", "Design a URL shortener."],
  ["Our next topic is scaling, can you explain how you'd shard the database?", "Our next topic is scaling, can you explain how you'd shard the database?"],
  ["I'd love to hear about your last project", "I'd love to hear about your last project"],
  ["Let's dive into system design.", "Let's dive into system design."],
  ["what do you think", "what do you think"],
  ["Is there anything you would change?", "Is there anything you would change?"],
  ["Could you walk me through your résumé", "Could you walk me through your résumé"],
  ["I was wondering if you have worked with Rust", "I was wondering if you have worked with Rust"],
  ["Well, well, well, well, well, what is this?", "Well, well, well, well, well, what is this?"],
  ["How was the traffic on the project dashboards?", "How was the traffic on the project dashboards?"],
  // Not asked.
  ["Can you hear me?", null],
  ["Is that clear?", null],
  ["How are you doing today?", null],
  ["How's the weather there?", null],
  ["Why?", null],
  ["Go on.", null],
  ["Please explain again.", null],
  ["Please explain it again.", "Please explain it again."],
  ["Design a cache.", null],
  ["Next question: explain event sourcing.", null],
  ["I wonder.", null],
  ["Let's talk", null],
  ["Thanks for joining us today", null],
  ["Okay, thanks for joining us today.", null],
  ["What, really?", null],
  ["Why I?", null],
  ["Give me a second, let me share my screen.", null],
  ["Sorry about that, you froze for a moment.", null],
  ["Great.", null],
  ["", null],
  ["   ", null],
  // Several sentences in one line.
  ["Next question. What is polymorphism?", "What is polymorphism?"],
  ["Let's get started. Tell me about yourself.", "Tell me about yourself."],
  ["We had an outage last week. How did you handle it?", "We had an outage last week. How did you handle it?"],
  ["We built a payments service. It handled a lot of traffic. What did you learn from that?", "What did you learn from that?"],
  [`${LONG_SENTENCE} What do you think of that?`, "What do you think of that?"],
  ["Hello everyone. What did you think of that?", "What did you think of that?"],
  ["What is a mutex? And why does it matter?", "What is a mutex? And why does it matter?"],
  // "Mr." ends a sentence before a capital, so only "Smith asked." is carried along.
  ["Mr. Smith asked. How would you answer that?", "Smith asked. How would you answer that?"],
];

describe("extract_questions", () => {
  it.each(LINES)("%j gives %j", (line, expected) => {
    expect(extract_questions(line)).toBe(expected);
  });
});

describe("the text rules", () => {
  it("splits sentences only before a capital, quote or parenthesis, keeping the mark with the sentence", () => {
    expect(split_sentences("  First  one.   Second?  \"Third!\" (fourth) ")).toEqual(["First one.", "Second?", '"Third!" (fourth)']);
    expect(split_sentences("Use e.g. this one. 3.5 is fine.")).toEqual(["Use e.g. this one. 3.5 is fine."]);
    expect(split_sentences("Ask Mr. Smith")).toEqual(["Ask Mr.", "Smith"]);
    expect(split_sentences(" \n\t ")).toEqual([]);
  });

  it("strips lead-in words only at the start, a run at a time, and counts words", () => {
    expect(normalise_question_text("So,  okay,\num, what is it?")).toBe("what is it?");
    expect(normalise_question_text("Thank you. Right! Now tell me")).toBe("tell me");
    expect(normalise_question_text("Sorry, so what?")).toBe("Sorry, so what?");
    expect(word_count("  two   words ")).toBe(2);
    expect(word_count("")).toBe(0);
  });

  it("takes a question mark followed by closing quotes or brackets", () => {
    expect(is_question('He said "is it done?"')).toBe(true);
    expect(is_question("Which one (the first?)")).toBe(true);
    expect(is_question("Which one? maybe")).toBe(false);
  });

  it("keeps agenda talk out unless it also asks to explain something", () => {
    expect(is_question("The first slide is about revenue.")).toBe(false);
    expect(is_question("Let's go to the next slide and explain the chart")).toBe(false);
    expect(is_question("For the next question, explain how a hash map works.")).toBe(false);
    expect(is_question("Next topic, can you summarise what we covered")).toBe(false);
    expect(is_question("Next topic: summarise what we covered?")).toBe(true);
  });
});
