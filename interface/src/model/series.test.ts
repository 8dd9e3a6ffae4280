import { describe, expect, it } from "vitest";
import { lastValue, sparklinePoints } from "./series";

describe("lastValue", () => {
  it.each<[(number | null)[], number | undefined]>([
    [[1, 2, null], 2],
    [[null, null], undefined],
    [[], undefined],
    [[0], 0],
  ])("of %j is %j", (values, last) => {
    expect(lastValue(values)).toBe(last);
  });
});

describe("sparklinePoints", () => {
  it("puts a short history at the right edge, lowest value at the bottom", () => {
    // 3 values in 5 slots over 102 pixels: x = (i + 2) / 4 * 100 + 1.
    expect(sparklinePoints([1, 3, 2], 102, 28, 5)).toBe("51.00,26.00 76.00,2.00 101.00,14.00");
  });

  it("skips missing values and joins the line around them", () => {
    expect(sparklinePoints([5, null, 5], 12, 10, 3)).toBe("1.00,8.00 11.00,8.00");
  });

  it.each<[string, (number | null)[], number]>([
    ["one value", [4], 100],
    ["no width yet", [1, 2], 0],
    ["a single present value", [null, 3], 100],
  ])("draws nothing for %s", (_case, values, width) => {
    expect(sparklinePoints(values, width, 28)).toBe("");
  });
});
