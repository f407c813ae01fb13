// A small, stable hash of a text (Java's string hash, made non-negative): for ids and keys that must
// come out the same in every session, never for anything secret.
export function textHash(text: string): number {
  let hash = 0;
  for (let i = 0; i < text.length; i += 1) hash = (Math.imul(31, hash) + text.charCodeAt(i)) | 0;
  return Math.abs(hash);
}
