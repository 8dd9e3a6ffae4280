import { describe, expect, it } from "vitest";
import { barHeight, canMeasure, chartX, defaultCollection, deletedWarning, isCurrent, linksWarning, recallFloor, recallPoints, recallY } from "./vectorModel";

describe("vector store warnings", () => {
  it.each<[number, number, boolean]>([
    [11, 100, true],
    [10, 100, false],
    [0, 0, false],
  ])("%i deleted of %i warns: %s", (deleted, total, warns) => {
    expect(deletedWarning(deleted, total)).toBe(warns);
  });

  it.each<[number, number, number, boolean]>([
    [5000, 16, 7.5, true],
    [5000, 16, 8, false],
    [999, 16, 1, false],
  ])("live %i with m %i and %d links per node warns: %s", (live, m, degree, warns) => {
    expect(linksWarning({ live, m, avg_degree: degree })).toBe(warns);
  });
});

describe("the recall screen's choices", () => {
  it.each<[{ name: string; live: number }[], string | null]>([
    [[{ name: "one", live: 1 }, { name: "two", live: 2 }], "two"],
    [[{ name: "one", live: 1 }], "one"],
    [[], null],
  ])("of %j chooses %s", (collections, name) => {
    expect(defaultCollection(collections)).toBe(name);
  });

  it("measures only a collection with two live vectors, and a report only for its revision", () => {
    expect([canMeasure(undefined), canMeasure({ live: 1 }), canMeasure({ live: 2 })]).toEqual([false, false, true]);
    expect([isCurrent({ revision: 7 }, 7), isCurrent({ revision: 7 }, 8)]).toEqual([true, false]);
  });

  it("finds the point at ef_search and the first reaching 99 %, or none", () => {
    const points = [
      { ef: 16, recall: 0.9, p50_ms: 1, p95_ms: 2 },
      { ef: 64, recall: 0.99, p50_ms: 2, p95_ms: 3 },
      { ef: 128, recall: 0.995, p50_ms: 3, p95_ms: 4 },
    ];
    expect(recallPoints({ points, ef_search: 16 })).toEqual({ current: points[0], good: points[1] });
    expect(recallPoints({ points: points.slice(0, 1), ef_search: 32 })).toEqual({ current: undefined, good: undefined });
  });
});

describe("the recall chart's geometry", () => {
  it.each<[number[], number]>([
    [[0.93, 1], 0.8],
    [[0.62, 0.99], 0.6],
  ])("recalls %j start the scale at %d", (recalls, floor) => {
    expect(recallFloor(recalls)).toBeCloseTo(floor);
  });

  it("spans ef on a log scale and recall from the floor to the top", () => {
    expect([chartX(16, 16, 256), chartX(64, 16, 256), chartX(256, 16, 256)]).toEqual([44, 374, 704]);
    expect(chartX(16, 16, 16)).toBe(44);
    expect([recallY(0.8, 0.8), recallY(1, 0.8)]).toEqual([220, 14]);
    expect(barHeight(2, 4)).toBeCloseTo(46.35);
    expect(barHeight(0, 0)).toBe(0);
  });
});
