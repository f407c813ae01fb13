import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MessageMarkdown } from "./MessageMarkdown";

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
