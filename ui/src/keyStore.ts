// Where this desktop keeps the API keys, in the words the page uses: the Windows build keeps them
// in the Credential Manager, the Linux build in the desktop's keyring through the Secret Service.

/** The key store's name for a sentence ("Kept in …"), from the web view's own platform. */
export function key_store_name(userAgent: string = typeof navigator !== "undefined" ? navigator.userAgent : ""): string {
  return /Windows/.test(userAgent) ? "Windows Credential Manager" : "your desktop's keyring (through the Secret Service)";
}
