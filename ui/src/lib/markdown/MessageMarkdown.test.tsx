import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MessageMarkdown, isPlainProse, keptTreeCount, setParseClock } from "./MessageMarkdown";
import { MAX_NESTING, PARSE_BUDGET_MS, SYNC_PARSE_LIMIT, nestingExceeds, parseToHast } from "./markdownPipeline";
import type { ParseRequest, ParseResult } from "./markdownWorker";

// Everything that could run script or restyle the page, in both modes: raw HTML dropped, and raw HTML
// allowed through the sanitizer.
const HOSTILE: [string, string][] = [
  ["an image with an error handler", '<img src=x onerror="alert(1)">'],
  ["a script", "<script>alert(1)</script>"],
  ["a javascript link", "[trap](javascript:alert(1))"],
  ["a javascript link in HTML", '<a href="javascript:alert(1)" onclick="alert(1)">trap</a>'],
  ["a frame", '<iframe src="https://example.com"></iframe>'],
  ["a style element", "<style>body{display:none}</style>"],
  ["a style attribute", '<div style="position:fixed;inset:0">x</div>'],
  ["an svg handler", '<svg onload="alert(1)"><circle r="4"/></svg>'],
  ["a form", '<form action="https://x"><input name="a"></form>'],
  ["a data link", "[trap](data:text/html,<script>alert(1)</script>)"],
];

function inert(container: HTMLElement) {
  expect(container.querySelectorAll("script, iframe, style, svg, form, object, embed").length).toBe(0);
  for (const element of container.querySelectorAll("*")) {
    for (const attribute of element.getAttributeNames()) {
      expect(attribute.startsWith("on"), `${element.tagName} ${attribute}`).toBe(false);
      expect(attribute).not.toBe("style");
    }
  }
  for (const link of container.querySelectorAll("a")) expect(link.getAttribute("href") ?? "").not.toMatch(/^(javascript|data):/i);
}

describe("message text stays inert", () => {
  it.each(HOSTILE)("%s, with raw HTML dropped and with it allowed", (_name, text) => {
    for (const allowHtml of [false, true]) {
      const { container, unmount } = render(<MessageMarkdown value={`before\n\n${text}\n\nafter`} allowHtml={allowHtml} />);
      inert(container);
      expect(container.textContent).toContain("after");
      unmount();
    }
  });

  it("keeps harmless HTML and safe links where HTML is allowed", () => {
    const { container } = render(
      <MessageMarkdown value={'<b>bold</b> <a href="https://example.com/a">site</a> [mail](mailto:a@b.c) <img src="https://example.com/i.png" alt="pic">'} allowHtml />,
    );
    expect(container.querySelector("b")?.textContent).toBe("bold");
    expect([...container.querySelectorAll("a")].map((link) => link.getAttribute("href"))).toEqual(["https://example.com/a", "mailto:a@b.c"]);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("https://example.com/i.png");
  });

  it("shows raw HTML as nothing where it is not allowed, and links file paths", () => {
    const { container } = render(<MessageMarkdown value={"<b>bold</b> see src/app.ts and `docs/a.md`"} />);
    expect(container.querySelector("b")).toBeNull();
    expect([...container.querySelectorAll("[data-file-link]")].map((link) => link.getAttribute("data-file-link"))).toEqual(["src/app.ts", "docs/a.md"]);
  });
});

describe("plain prose", () => {
  it.each(["Answer 1: the quick brown fox jumps over the lazy dog.", "Done.", "All 12 tests pass (3 skipped); 40% faster - see above!", "He said \"ok\" = fine + done", "read README.md"])(
    "%s is drawn as Markdown draws it, without a parse",
    (text) => {
      expect(isPlainProse(text)).toBe(true);
      // A final line break keeps the same text off the shortcut: Markdown drops it.
      const parsed = render(<MessageMarkdown value={`${text}\n`} pillInlineCode />).container.innerHTML;
      expect(render(<MessageMarkdown value={text} pillInlineCode />).container.innerHTML).toBe(parsed);
    },
  );

  it.each(["see src/app.ts", "go to www.example.com", "*bold*", "a_b_c", "two\nlines", "ends with space ", " starts with space", "1. item", "- item", "# title", "a | b", "x ~~y~~", "mail a@b.c", "a &amp; b", "<b>x</b>", "[x](y)", "`code`", "a\\b"])(
    "%j is left to the parser",
    (text) => expect(isPlainProse(text)).toBe(false),
  );
});

// Texts that ran the renderer out of stack (an empty page, on every reload of the thread) or held the page
// for many seconds: each is shown as it came, and the page goes on.
describe("hostile nesting", () => {
  const quotes = (depth: number) => ">".repeat(depth) + " deep";
  const HOSTILE_NESTING: [string, string][] = [
    ["3,000 quote markers", quotes(3000)],
    ["5,000 quote markers", quotes(5000)],
    ["1,000 nested list markers on one line", "- ".repeat(1000) + "x"],
    ["1,000 nested list items, one a line", Array.from({ length: 1000 }, (_, depth) => `${"  ".repeat(depth)}- item`).join("\n")],
    ["1,000 ordered list markers", "1. ".repeat(1000) + "x"],
  ];

  it.each(HOSTILE_NESTING)("%s: shown as it came", (_name, text) => {
    const { container } = render(<MessageMarkdown value={`${text}\n\nafter`} />);
    const plain = container.querySelector("[data-markdown-plain]");
    expect(plain?.textContent).toBe(`${text}\n\nafter`);
    expect(container.querySelectorAll("blockquote, li, a").length).toBe(0);
  });

  it("draws Markdown nested up to the limit as ever", () => {
    const { container } = render(<MessageMarkdown value={quotes(MAX_NESTING - 1)} />);
    expect(container.querySelectorAll("blockquote").length).toBe(MAX_NESTING - 1);
    expect(container.querySelector("[data-markdown-plain]")).toBeNull();
  });

  it.each([
    [quotes(MAX_NESTING), false],
    [quotes(MAX_NESTING + 1), true],
    ["> - > 1. " + "> ".repeat(MAX_NESTING - 3), true],
    [Array.from({ length: MAX_NESTING + 2 }, (_, depth) => `${"  ".repeat(depth)}- x`).join("\n"), true],
    // Markers that open nothing: a quote of text with ">" in it, a dash without a space, a number that is no list.
    ["a > b\n" + "->".repeat(500) + "\n" + "2024".repeat(200), false],
  ])("measures the nesting of %#", (text, deeper) => {
    expect(nestingExceeds(text)).toBe(deeper);
  });
});

// Long texts are parsed by a worker within a time budget; this one stands in for it in the same process.
class FakeWorker {
  static made: FakeWorker[] = [];
  static answers = true;
  onmessage: ((event: MessageEvent<ParseResult>) => void) | null = null;
  onerror: (() => void) | null = null;
  requests: ParseRequest[] = [];
  terminated = false;
  constructor() {
    FakeWorker.made.push(this);
  }
  postMessage(request: ParseRequest) {
    this.requests.push(request);
    queueMicrotask(() => this.onmessage?.({ data: { id: request.id, started: true } } as MessageEvent<ParseResult>));
    if (!FakeWorker.answers) return;
    let result: ParseResult;
    try {
      result = { id: request.id, tree: structuredClone(parseToHast(request.source, request.allowHtml)) };
    } catch (error) {
      result = { id: request.id, error: String(error) };
    }
    queueMicrotask(() => this.onmessage?.({ data: result } as MessageEvent<ParseResult>));
  }
  terminate() {
    this.terminated = true;
  }
}

describe("long texts", () => {
  afterEach(() => {
    vi.useRealTimers();
    FakeWorker.answers = true;
  });

  // The worker the page sent `source` to (one worker serves text after text until it is ended).
  const workerOf = (source: string) => FakeWorker.made.find((worker) => worker.requests.some((request) => request.source === source));

  const long = (text: string) => `${text}\n\n${"Plain words to make the text long. ".repeat(Math.ceil(SYNC_PARSE_LIMIT / 30))}`;

  it("are parsed by the worker and drawn with the same rules as short ones", async () => {
    vi.stubGlobal("Worker", FakeWorker);
    const value = long("**bold** [trap](javascript:alert(1)) <b>raw</b> see src/app.ts");
    const { container } = render(<MessageMarkdown value={value} />);
    expect(container.querySelector("[data-markdown-plain]")?.textContent).toBe(value);
    await act(async () => {});
    expect(workerOf(value)).toBeDefined();
    expect(container.querySelector("strong")?.textContent).toBe("bold");
    expect(container.querySelector("b")).toBeNull();
    expect([...container.querySelectorAll("a")].map((link) => link.getAttribute("href") ?? "")).not.toContainEqual(expect.stringMatching(/^javascript:/));
    expect(container.querySelector("[data-file-link]")?.getAttribute("data-file-link")).toBe("src/app.ts");
    inert(container);
  });

  it("that the worker cannot parse within the budget are shown as they came, and the next text gets a fresh worker", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.stubGlobal("Worker", FakeWorker);
    FakeWorker.answers = false;
    const value = long("**stuck**");
    const { container, rerender } = render(<MessageMarkdown value={value} />);
    await act(async () => {}); // the worker has started the parse: its budget runs from here
    await act(async () => vi.advanceTimersByTime(PARSE_BUDGET_MS - 1));
    const stuck = workerOf(value)!;
    expect(stuck.terminated).toBe(false);
    await act(async () => vi.advanceTimersByTime(1));
    expect(stuck.terminated).toBe(true);
    expect(container.querySelector("[data-markdown-plain]")?.textContent).toBe(value);

    // The same text is not tried again; another one is, in a new worker.
    FakeWorker.answers = true;
    const made = FakeWorker.made.length;
    rerender(<MessageMarkdown value={value} className="x" />);
    await act(async () => {});
    expect(FakeWorker.made).toHaveLength(made);
    expect(FakeWorker.made.flatMap((worker) => worker.requests).filter((request) => request.source === value)).toHaveLength(1);
    rerender(<MessageMarkdown value={long("**next**")} />);
    await act(async () => {});
    expect(FakeWorker.made).toHaveLength(made + 1);
    expect(workerOf(long("**next**"))).not.toBe(stuck);
    expect(container.querySelector("strong")?.textContent).toBe("next");
  });
});

describe("parsing stays off the frame", () => {
  afterEach(() => {
    vi.useRealTimers();
    setParseClock(() => performance.now());
    FakeWorker.answers = true;
  });

  const requested = (source: string) => FakeWorker.made.flatMap((worker) => worker.requests).filter((request) => request.source === source).length;

  it("shows a streaming text as it came and parses it once it is finished", () => {
    const { container, rerender } = render(<MessageMarkdown value="**grow" plain />);
    expect(container.querySelector("[data-markdown-plain]")?.textContent).toBe("**grow");
    rerender(<MessageMarkdown value="**grown**" plain />);
    expect(container.querySelector("strong")).toBeNull();
    rerender(<MessageMarkdown value="**grown**" />);
    expect(container.querySelector("strong")?.textContent).toBe("grown");
  });

  it("parses an item's finished text once, and keeps one tree per item", () => {
    // Each parse on the page reads the clock twice; far apart readings keep every parse on the page.
    let readings = 0;
    setParseClock(() => (readings += 1) * 100);
    const parses = () => readings / 2;
    const { unmount } = render(<MessageMarkdown value="**one**" cacheId="item-a" />);
    expect(parses()).toBe(1);
    unmount();
    // The row mounts again (scrolled back into view): the kept tree is drawn.
    const again = render(<MessageMarkdown value="**one**" cacheId="item-a" />);
    expect(again.container.querySelector("strong")?.textContent).toBe("one");
    expect(parses()).toBe(1);
    const kept = keptTreeCount();
    // The item's newer text takes the place of its older tree; another item with that text has its own.
    again.rerender(<MessageMarkdown value="**two**" cacheId="item-a" />);
    expect([parses(), keptTreeCount()]).toEqual([2, kept]);
    again.rerender(<MessageMarkdown value="**two**" cacheId="item-b" />);
    expect([parses(), keptTreeCount()]).toEqual([3, kept + 1]);
    expect(again.container.querySelector("strong")?.textContent).toBe("two");
  });

  it("parses short texts on the page until a frame's share is spent, and the rest in the worker", async () => {
    vi.stubGlobal("Worker", FakeWorker);
    // Every reading of the clock moves it 2 ms on: each parse on the page takes 2 ms, all in one frame.
    let now = 1_000_000;
    setParseClock(() => (now += 2) - 2);
    const texts = ["**f1**", "**f2**", "**f3**", "**f4**"];
    const { container } = render(
      <>
        {texts.map((text) => (
          <MessageMarkdown key={text} value={text} />
        ))}
      </>,
    );
    await act(async () => {});
    expect(texts.map(requested)).toEqual([0, 0, 0, 1]);
    expect([...container.querySelectorAll("strong")].map((strong) => strong.textContent)).toEqual(["f1", "f2", "f3", "f4"]);
  });

  it("does not parse a text whose row went away before its turn came", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.stubGlobal("Worker", FakeWorker);
    FakeWorker.answers = false;
    const first = `${"**held** ".repeat(SYNC_PARSE_LIMIT / 8)}one`;
    const second = `${"**gone** ".repeat(SYNC_PARSE_LIMIT / 8)}two`;
    render(<MessageMarkdown value={first} />);
    const gone = render(<MessageMarkdown value={second} />);
    await act(async () => {});
    gone.unmount();
    await act(async () => vi.advanceTimersByTime(PARSE_BUDGET_MS));
    await act(async () => {});
    expect(requested(first)).toBe(1);
    expect(requested(second)).toBe(0);
  });
});
