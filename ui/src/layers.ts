// The page's layer table, read by layers.test.ts. A file may import only from a layer below its own (and
// from its own folder): bridge < lib < services < components < features < app < main, with the static
// files in assets/ below them all. Features sit side by side on one layer: a feature imports another
// only where `features` below names it, and then only through that feature's public module (its
// index.ts); app/ and main reach a feature only through its public module as well. Screens that combine
// features are composed in app/. No loops, between layers or between features.

export interface Layer {
  name: string;
  // Folders under ui/src (features/* is one unit per feature folder), or single files at its top.
  folders?: string[];
  files?: string[];
}

export const LAYERS: Layer[] = [
  // Sounds and pictures the page imports as files.
  { name: "assets", folders: ["assets"] },
  // The one way to the backend: commands, events, the shell's operations.
  { name: "bridge", folders: ["bridge"] },
  // Shared helpers without a feature: storage, configuration, Markdown and highlighting, the keyboard
  // command table, the review-comment format, the workspace list's rules and the one polling hook.
  { name: "lib", folders: ["lib"] },
  // Page-wide services: debug log, toaster, analytics, update check, sounds.
  { name: "services", folders: ["services"] },
  // Shared visual pieces, styled once.
  { name: "components", folders: ["components"] },
  // One folder per feature.
  { name: "features", folders: ["features/*"] },
  // The root, the gates, the workbench frame and the compositions of several features.
  { name: "app", folders: ["app"] },
  // The entry point and what stands beside it.
  { name: "main", files: ["main.tsx", "index.css", "vite-env.d.ts", "layers.ts", "layers.test.ts"] },
];

// A feature's public module: all that the rest of the page sees of it.
export const PUBLIC_MODULE = "index.ts";

// Which features each feature may use (through their public modules). Every feature folder is listed; the
// table itself must have no loop.
export const FEATURE_USES: Record<string, string[]> = {
  account: [],
  // The run view draws its messages, steps and tool groups with the transcript's pieces.
  cloud: ["transcript"],
  // The editor embeds the hold-to-talk feedback; the model selection starts a thread of the other agent.
  composer: ["dictation", "threads"],
  dictation: [],
  // The review draws the diff records git reads.
  diff: ["git"],
  feedback: [],
  files: [],
  git: [],
  // The App's block names the account service.
  github: ["account"],
  // The new-task flow starts the thread, names its agent family and shows its pending work in the sidebar.
  home: ["composer", "sidebar", "threads"],
  onboarding: ["account", "github"],
  // The raise flow reports its steps into the task's thread; the card counts the patch's lines.
  pullRequests: ["diff", "tasks", "threads"],
  scratchpad: [],
  settings: ["account", "github", "onboarding"],
  // The sidebar lists the threads and opens the feedback dialog from its help menu.
  sidebar: ["feedback", "threads"],
  // The supervisor follows the threads and writes pull-request comments in the review's comment format.
  tasks: ["diff", "threads"],
  terminal: [],
  threads: [],
  // The transcript draws the thread layer's items.
  transcript: ["threads"],
};
