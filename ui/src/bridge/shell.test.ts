import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { currentWindowLabel, localImageUrl } from "./shell";

const fetchMock = vi.fn();

beforeAll(() => {
  window.__KORVANTH_TOKEN__ = "0".repeat(64);
});

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
});

describe("localImageUrl", () => {
  it.each(["data:image/png;base64,AAAA", "http://example.test/a.png", "https://example.test/a.png"])(
    "uses %s unchanged without asking the backend",
    async (url) => {
      await expect(localImageUrl(url)).resolves.toBe(url);
      expect(fetchMock).not.toHaveBeenCalled();
    },
  );

  it("turns a local file into an object URL holding its bytes", async () => {
    fetchMock.mockResolvedValueOnce(new Response(JSON.stringify({ mimeType: "image/png", data: btoa("\x89PNG") }), { status: 200 }));
    const createObjectURL = vi.fn((_blob: Blob) => "blob:local-1");
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL }));
    await expect(localImageUrl("/home/u/shot.png")).resolves.toBe("blob:local-1");
    const blob = createObjectURL.mock.calls[0][0];
    expect(blob.type).toBe("image/png");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([0x89, 0x50, 0x4e, 0x47]));
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({ path: "/home/u/shot.png" });
  });

  it.each([
    { name: "missing file", response: () => new Response("File not found", { status: 400 }) },
    { name: "refused request", response: () => new Response("", { status: 401 }) },
    { name: "unreachable backend", response: () => Promise.reject(new TypeError("Failed to fetch")) },
  ])("answers null for a $name", async ({ response }) => {
    fetchMock.mockImplementationOnce(response);
    await expect(localImageUrl("/no/such.png")).resolves.toBeNull();
  });
});

describe("currentWindowLabel", () => {
  it.each([
    { search: "?window=about", want: "about" },
    { search: "", want: "main" },
    { search: "?window=", want: "main" },
    { search: "?x=1&window=settings", want: "settings" },
  ])("$search gives $want", ({ search, want }) => {
    expect(currentWindowLabel({ search })).toBe(want);
  });
});
