import { describe, expect, it } from "vitest";
import { GrowingText, kMaxRunChars, kRunChars, kSegmentChars } from "../src/ui/growing";

describe("growing text", () => {
  const words = Array.from({ length: 3000 }, (_, i) => (i % 13 === 12 ? `parola${i}. ` : `parola${i} `));

  it("keeps every character, in order, whatever the pieces", () => {
    const g = new GrowingText();
    let sent = "";
    for (let i = 0; i < words.length; i++) {
      // pieces of one to three words, and now and then a long one
      const piece = i % 97 === 0 ? words[i]!.repeat(40) : words[i]!;
      g.append(piece);
      sent += piece;
      expect(g.last.peek().length).toBeLessThan(kSegmentChars + piece.length);
    }
    expect(g.text()).toBe(sent);
  });

  it("cuts segments at a space and closes runs at a sentence end, never past the maximum", () => {
    const g = new GrowingText();
    for (const w of words) g.append(w);
    for (const s of g.segments.peek()) expect(s.endsWith(" ")).toBe(true);
    const runs = g.runs.peek();
    expect(runs.length).toBeGreaterThan(5);
    for (const r of runs) {
      expect(r.length).toBeGreaterThanOrEqual(kRunChars - kSegmentChars);
      expect(r.length).toBeLessThan(kMaxRunChars + kSegmentChars);
      expect(r).toMatch(/\. $/);
    }
  });

  it("a word longer than a segment is cut anyway; reset starts over from the given text", () => {
    const g = new GrowingText();
    g.append("x".repeat(kSegmentChars * 2));
    expect(g.text()).toBe("x".repeat(kSegmentChars * 2));
    expect(g.empty.peek()).toBe(false);
    g.reset("coda");
    expect(g.text()).toBe("coda");
    g.reset("");
    expect(g.empty.peek()).toBe(true);
  });
});
