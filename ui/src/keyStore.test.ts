import { describe, expect, it } from "vitest";
import { key_store_name } from "./keyStore";
import { import_error_text } from "./screens/YourDataDialog";

describe("the desktop's own words", () => {
  it("names the key store the web view's platform has", () => {
    expect(key_store_name("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15")).toBe(
      "your desktop's keyring (through the Secret Service)",
    );
    expect(key_store_name("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0")).toBe(
      "Windows Credential Manager",
    );
  });

  it("says an import of a file that is no export in plain words, and leaves other texts as they are", () => {
    expect(import_error_text("parse error at line 3, column 17: syntax error while parsing value - invalid literal; last read: 'M'")).toBe(
      "This file is not a Velquin export: it is not readable as JSON (it breaks at line 3, column 17). Choose a file that Velquin exported.",
    );
    expect(import_error_text("that file is larger than the 256 MB limit")).toBe("that file is larger than the 256 MB limit");
  });
});
