import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "../components/ErrorBoundary";
import type { AnalyticsClient } from "../services/analytics";

// The workbench, failing to draw while `failing` is set.
const workbench = vi.hoisted(() => ({ failing: true }));
vi.mock("./MainApp", () => ({
  MainApp: () => {
    if (workbench.failing) throw new Error("Cannot read properties of undefined (reading 'items')");
    return <p>workbench</p>;
  },
}));

const { Root } = await import("./Root");
const analytics = { capture: () => undefined } as unknown as AnalyticsClient;

beforeEach(() => {
  // React reports each caught failure on the console; the failures here are meant.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

describe("the root boundary", () => {
  it("shows what failed instead of an empty window, and leads back to the workbench", () => {
    workbench.failing = true;
    render(<Root analytics={analytics} />);
    expect(screen.getByRole("alert").textContent).toContain("Cannot read properties of undefined (reading 'items')");
    workbench.failing = false;
    fireEvent.click(screen.getByRole("button", { name: "Back to the workbench" }));
    expect(screen.getByText("workbench")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("a part's boundary", () => {
  function Part({ text }: { text: unknown }) {
    if (typeof text !== "string") throw new Error("not text");
    return <p>{text}</p>;
  }

  it("keeps a failure to its part and tries again when the part's data changes", () => {
    const page = (text: unknown) => (
      <>
        <ErrorBoundary resetKey={text} fallback={() => <p>fallback</p>}>
          <Part text={text} />
        </ErrorBoundary>
        <p>the rest</p>
      </>
    );
    const { rerender } = render(page({ corrupt: 1 }));
    expect(screen.getByText("fallback")).toBeTruthy();
    expect(screen.getByText("the rest")).toBeTruthy();
    rerender(page("fixed"));
    expect(screen.getByText("fixed")).toBeTruthy();
    expect(screen.queryByText("fallback")).toBeNull();
  });
});
