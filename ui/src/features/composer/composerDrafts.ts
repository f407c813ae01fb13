// Unsent text and attached images, kept per conversation for as long as the page lives: switching
// threads switches keys, so each thread keeps its own draft and images.
export interface Attachments {
  images: string[];
  previews: Record<string, string>;
}

const drafts = new Map<string, string>();
const attachments = new Map<string, Attachments>();
const EMPTY: Attachments = { images: [], previews: {} };

export const composerDrafts = {
  text: (key: string | null) => (key ? (drafts.get(key) ?? "") : ""),
  setText(key: string | null, text: string) {
    if (!key) return;
    if (text) drafts.set(key, text);
    else drafts.delete(key);
  },
  attachments: (key: string) => attachments.get(key) ?? EMPTY,
  // Adds references that are not attached yet, with their previews.
  attach(key: string, images: string[], previews: Record<string, string> = {}): Attachments {
    const current = attachments.get(key) ?? EMPTY;
    const added = images.filter((image, index) => !current.images.includes(image) && images.indexOf(image) === index);
    const next = { images: [...current.images, ...added], previews: { ...current.previews, ...previews } };
    attachments.set(key, next);
    return next;
  },
  remove(key: string, image: string): Attachments {
    const current = attachments.get(key) ?? EMPTY;
    const previews = { ...current.previews };
    delete previews[image];
    const next = { images: current.images.filter((entry) => entry !== image), previews };
    attachments.set(key, next);
    return next;
  },
  clearAttachments(key: string) {
    attachments.delete(key);
  },
};
