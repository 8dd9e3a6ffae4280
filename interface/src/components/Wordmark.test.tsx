import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import wordmarkFile from "../../public/Tavolk.svg?raw";
import { Wordmark } from "./Wordmark";

const shapes = (svg: Element) =>
  [...svg.children].map((shape) => [shape.tagName.toLowerCase(), ...[...shape.attributes].map((a) => `${a.name}=${a.value}`).sort()]);

describe("Wordmark", () => {
  it("draws the shapes of /Tavolk.svg, named Tavolk", () => {
    const file = new DOMParser().parseFromString(wordmarkFile, "image/svg+xml").documentElement;
    render(<Wordmark />);
    const drawn = screen.getByRole("img", { name: "Tavolk" });
    expect(drawn.getAttribute("viewBox")).toBe(file.getAttribute("viewBox"));
    expect(drawn.getAttribute("fill-rule")).toBe(file.getAttribute("fill-rule"));
    expect(shapes(drawn)).toEqual(shapes(file));
    expect(shapes(drawn)).toHaveLength(11);
  });
});
