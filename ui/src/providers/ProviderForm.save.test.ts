import { describe, expect, it } from "vitest";
import { save_profile } from "./ProviderForm";
import type { ProviderProfile, ProvidersView } from "./model";

// A profile moved to another server whose new key is refused: the native side puts the old key
// back with the old address, and the text says the key was lost only when it really was.
describe("save_profile after a refused key", () => {
  const before: ProviderProfile = {
    id: "cloud",
    name: "Cloud",
    protocol: "openai-chat",
    base_url: "https://api.example.com/v1",
    model: "m",
    uses_api_key: true,
    key_state: "stored",
  } as ProviderProfile;
  const view = (key_state: string): ProvidersView =>
    ({ profiles: [{ ...before, key_state }], active_chat: "cloud", active_transcription: null, auto_start_local: true }) as unknown as ProvidersView;

  for (const [what, backState, text] of [
    ["the old key came back", "stored", "Nothing was saved: the API key could not be stored. key store: too long"],
    [
      "the old key is gone",
      "missing",
      "The provider was put back as it was, but the API key could not be stored: key store: too long The key saved for https://api.example.com/v1 was removed when the address changed; enter it again.",
    ],
  ] as const) {
    it(what, async () => {
      let upserts = 0;
      const commands = {
        upsert: async () => (++upserts === 1 ? view("missing") : view(backState)),
        setKey: async () => {
          throw new Error("key store: too long");
        },
        remove: async () => view("missing"),
      };
      await expect(
        save_profile(commands as never, { ...before, base_url: "https://other.example.net/v1" }, before, "k".repeat(1281)),
      ).rejects.toThrow(text);
      expect(upserts).toBe(2);
    });
  }
});
