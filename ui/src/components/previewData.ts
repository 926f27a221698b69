// Example content of the answer preview: fixed page data, English.

export const QUESTION_TYPES = [
  "Behavioral",
  "Coding (LeetCode-style)",
  "Experience check",
  "How-do-you",
  "Situational",
  "System design",
  "Technical knowledge",
  "Tell me about yourself",
];

export interface Point {
  lead?: string;
  text: string;
}
export interface ExampleAnswer {
  question: string;
  lead: [string, string];
  full: [string, string];
  points: Point[];
}

const p = (...texts: string[]): Point[] => texts.map((text) => ({ text }));

export const EXAMPLE_ANSWERS: Record<string, ExampleAnswer> = {
  Behavioral: {
    question: "Share a time you disagreed with a teammate on a technical choice.",
    lead: [
      "I once disagreed with a teammate about which cache to use, and we settled it with data.",
      "In a previous role, a colleague and I differed on our caching technology, and we resolved it through measurement.",
    ],
    full: [
      "I once disagreed with a teammate about which cache to use. I suggested we each write down what mattered most. Then we ran a small test with real traffic. The numbers made the choice easy and we stayed on good terms.",
      "In a previous role, a colleague and I differed on our caching technology. I proposed that we agree on the evaluation criteria first. We then benchmarked both options against production traffic. The results settled the matter and strengthened our working relationship.",
    ],
    points: p(
      "We agreed on what mattered before arguing about tools.",
      "I built a small benchmark with real traffic, so we compared facts, not opinions.",
      "I listened to his concerns about operations and added them to the test.",
      "The data favoured his option for writes and mine for reads, so we split the cache by use.",
      "We wrote the decision down, which saved time when the question came up again.",
    ),
  },
  "Experience check": {
    question: "Experience with Kubernetes",
    lead: ["I have run production services on Kubernetes for about three years.", "I have operated production workloads on Kubernetes for approximately three years."],
    full: [
      "I have run production services on Kubernetes for about three years. I set up our deployments, autoscaling and health checks. I also handled upgrades and the odd outage. I am comfortable reading manifests and debugging pods.",
      "I have operated production workloads on Kubernetes for approximately three years. My responsibilities included deployment configuration, autoscaling and health checks. I also managed cluster upgrades and incident response. I am confident with manifests and pod-level troubleshooting.",
    ],
    points: p(
      "I wrote and reviewed deployments, services and ingress rules for a dozen services.",
      "I tuned autoscaling on CPU and queue length, which cut our costs noticeably.",
      "I led two cluster upgrades without downtime, using surge settings and readiness probes.",
      "I debugged crash loops with logs, events and resource limits.",
      "I kept secrets out of images and rotated them with the platform's own tools.",
    ),
  },
  "How-do-you": {
    question: "How do you approach debugging a production incident?",
    lead: ["I stop the damage first, then find the cause calmly and step by step.", "I prioritise containment first, then investigate the root cause methodically."],
    full: [
      "First I stop the damage, for example by rolling back. Then I read the logs and metrics around the start of the problem. I form one theory at a time and test it. Afterwards I write down what happened and how to prevent it.",
      "My first priority is containment, typically through a rollback. I then examine logs and metrics around the onset of the issue. I test one hypothesis at a time. Finally, I document the incident and the preventive measures.",
    ],
    points: [
      { lead: "First, stop the bleeding and check logs:", text: "roll back or switch off the feature, then look at what changed." },
      { lead: "Next, form a theory and test it:", text: "one change at a time, so the result is clear." },
      { lead: "Then, apply the fix and verify:", text: "watch the metrics until they are back to normal." },
      { lead: "Finally, review and prevent:", text: "write a short review without blame and add a check." },
      { lead: "Throughout, communicate:", text: "keep the team and users informed at regular intervals." },
    ],
  },
  Situational: {
    question: "Handling a critical bug right before a release",
    lead: ["I would weigh the risk with the team and delay the release if users would be hurt.", "I would assess the risk with stakeholders and postpone the release if users would be affected."],
    full: [
      "I would first find out how many users the bug hits. Then I would talk with the team and the product owner. If it hurts users, we delay or ship without that feature. Either way, everyone knows the plan.",
      "I would begin by establishing the scope of the defect. I would then consult the team and the product owner. If users would be materially affected, we would postpone or release without the feature. In every case the plan would be communicated clearly.",
    ],
    points: p(
      "Find out how bad it is and who it affects.",
      "Check whether a feature switch can turn the broken part off.",
      "Agree with the product owner on ship, delay or partial release.",
      "Fix it on a branch with a test that shows the bug.",
      "Tell support and users what to expect.",
    ),
  },
  "System design": {
    question: "Design a URL shortener for a billion redirects per month.",
    lead: ["I would keep writes simple and make reads very fast with caching.", "I would optimise for a read-heavy workload with a simple write path and aggressive caching."],
    full: [
      "A billion redirects a month is about four hundred a second, with peaks higher. I would generate short keys from a counter encoded in base 62. The mappings live in a key-value store. A cache in front answers most redirects.",
      "One billion monthly redirects average roughly four hundred per second, with higher peaks. Short keys would be derived from a counter encoded in base 62. Mappings would be stored in a key-value database. A cache layer would serve the majority of redirects.",
    ],
    points: [
      { lead: "System Needs:", text: "about 400 redirects a second on average, far fewer writes, and low latency." },
      { lead: "Short Key Generation:", text: "a counter encoded in base 62 gives short, unique keys without collisions." },
      { lead: "Data Storage:", text: "a key-value store keyed by the short code, replicated for reads." },
      { lead: "Caching:", text: "popular links stay in memory, so most redirects never touch the database." },
      { lead: "Redirect Method:", text: "a 302 keeps analytics possible; a 301 saves traffic when analytics do not matter." },
    ],
  },
  "Technical knowledge": {
    question: "Difference between HTML and CSS",
    lead: ["HTML says what is on the page; CSS says how it looks.", "HTML defines the structure and content of a page, whereas CSS defines its presentation."],
    full: [
      "HTML describes the content and structure of a page. CSS describes how that content looks. Keeping them apart makes pages easier to change. One stylesheet can style many pages.",
      "HTML defines the content and structure of a document. CSS governs its visual presentation. Separating the two improves maintainability. A single stylesheet can be applied across many documents.",
    ],
    points: [
      { lead: "HyperText Markup Language", text: "marks up headings, paragraphs, links and forms." },
      { lead: "Cascading Style Sheets", text: "set colours, fonts, spacing and layout." },
      { text: "HTML gives meaning, which helps screen readers and search engines." },
      { text: "CSS rules cascade, so later or more specific rules win." },
      { text: "Together they let content and design change independently." },
    ],
  },
  "Tell me about yourself": {
    question: "Tell me about yourself.",
    lead: ["I am a backend developer who likes making systems simple and reliable.", "I am a backend engineer focused on building simple, reliable systems."],
    full: [
      "I am a backend developer with five years of experience. I have built payment and messaging services. I enjoy making complex systems simple. I am now looking for a team where reliability matters.",
      "I am a backend engineer with five years of experience. I have delivered payment and messaging services. I specialise in simplifying complex systems. I am seeking a role where reliability is a priority.",
    ],
    points: p(
      "Five years of backend work, mostly in payments and messaging.",
      "I like turning messy systems into simple ones that are easy to run.",
      "I mentor newer developers and review a lot of code.",
      "I care about tests and monitoring, because they let a team move fast safely.",
      "I am looking for a product team where reliability really matters.",
    ),
  },
};

export const STAR_EXAMPLES = [
  {
    situation: "My teammate wanted one cache technology, I preferred another, and the release was close.",
    task: "We had to choose quickly without hurting the project or our working relationship.",
    action: "I suggested a one-day benchmark with real traffic, and we agreed on the criteria first.",
    result: "The data made the choice clear, we shipped on time, and we still work well together.",
  },
  {
    situation: "A colleague and I favoured different caching technologies shortly before a release.",
    task: "A decision was required promptly, without compromising the schedule or our collaboration.",
    action: "I proposed a one-day benchmark against production traffic, with evaluation criteria agreed in advance.",
    result: "The results made the decision evident, we delivered on schedule, and our collaboration remained strong.",
  },
];

export const CODING_EXAMPLE = {
  question: "Find two numbers in an array that add up to a target number and return their positions.",
  lead: [
    "I walk through the array once and remember each number's position in a hash map.",
    "A single pass with a hash map of previously seen values gives a linear-time solution.",
  ],
  steps: [
    "Make an empty map from number to index.",
    "Go through the array with each index and number.",
    "Work out the complement: target minus the number.",
    "If the complement is in the map, return both indices.",
    "Otherwise store the number with its index.",
    "If the loop ends, return an empty list.",
  ],
  code: `def twoSum(nums, target):
    # Map each number we have seen to its index
    seen = {}
    for i, num in enumerate(nums):
        # The number that would complete the pair
        complement = target - num
        # Seen before? Then we have the answer
        if complement in seen:
            return [seen[complement], i]
        # Remember this number for later
        seen[num] = i
    # No pair adds up to the target
    return []


# Example: twoSum([2, 7, 11, 15], 9) -> [0, 1]
# Each number is looked at once
`,
  time: "O(n), because each number is visited once and map lookups take constant time.",
  space: "O(n), because the map may hold every number in the worst case.",
};
