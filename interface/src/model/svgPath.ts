// Splits an SVG path into its subpaths, each one starting with an absolute
// move, so the parts of a one-path brand mark can be painted in the mark's
// own colours.

const ARGUMENTS: Readonly<Record<string, number>> = { M: 2, L: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, T: 2, A: 7, Z: 0 };
// Sticky, so each match starts where the last one ended: the scan reads the text
// once, in one loop, instead of calling a helper per number on the text's rest
// (a brand mark has hundreds of numbers, and a helper called that often at start
// gets compiled by the JavaScript engine, which costs more than the scan).
const SEPARATORS = /[\s,]*/y;
const COMMAND = /[A-Za-z]/y;
const NUMBER = /[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/y;
// Arc flags are one digit each and may be written without separators ("011").
const FLAG = /[01]/y;

/** The subpaths of a path's data text, in order; a subpath that began with a relative move gets its absolute start. */
export function splitSubpaths(data: string): string[] {
  const subpaths: string[] = [];
  let parts: string[] = [];
  let at = 0;
  let command = "";
  let x = 0;
  let y = 0;
  let startX = 0;
  let startY = 0;

  for (;;) {
    SEPARATORS.lastIndex = at;
    SEPARATORS.test(data);
    at = SEPARATORS.lastIndex;
    if (at >= data.length) break;
    COMMAND.lastIndex = at;
    if (COMMAND.test(data)) {
      command = data.charAt(at);
      at += 1;
    } else if (command === "") {
      throw new Error("a path must begin with a command");
    }
    const upper = command.toUpperCase();
    const relative = command !== upper;
    const count = ARGUMENTS[upper];
    if (count === undefined) throw new Error(`unknown path command ${command}`);
    if (upper === "Z") {
      parts.push("Z");
      x = startX;
      y = startY;
      continue;
    }
    const values: number[] = [];
    for (let index = 0; index < count; index += 1) {
      SEPARATORS.lastIndex = at;
      SEPARATORS.test(data);
      const pattern = upper === "A" && (index === 3 || index === 4) ? FLAG : NUMBER;
      pattern.lastIndex = SEPARATORS.lastIndex;
      const match = pattern.exec(data);
      if (match === null) throw new Error(`not a number at ${SEPARATORS.lastIndex} of the path`);
      at = pattern.lastIndex;
      values.push(Number(match[0]));
    }
    if (upper === "M") {
      const moveX = relative ? x + (values[0] ?? 0) : (values[0] ?? 0);
      const moveY = relative ? y + (values[1] ?? 0) : (values[1] ?? 0);
      if (parts.length > 0) subpaths.push(parts.join(""));
      parts = [`M${moveX} ${moveY}`];
      x = startX = moveX;
      y = startY = moveY;
      // Pairs after a move are line segments of the same kind.
      command = relative ? "l" : "L";
      continue;
    }
    parts.push(`${command}${values.join(" ")}`);
    if (upper === "H") x = relative ? x + (values[0] ?? 0) : (values[0] ?? 0);
    else if (upper === "V") y = relative ? y + (values[0] ?? 0) : (values[0] ?? 0);
    else {
      const endX = values[count - 2] ?? 0;
      const endY = values[count - 1] ?? 0;
      x = relative ? x + endX : endX;
      y = relative ? y + endY : endY;
    }
  }
  if (parts.length > 0) subpaths.push(parts.join(""));
  return subpaths;
}
