// Splits an SVG path into its subpaths, each one starting with an absolute
// move, so the parts of a one-path brand mark can be painted in the mark's
// own colours.

const ARGUMENTS: Readonly<Record<string, number>> = { M: 2, L: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, T: 2, A: 7, Z: 0 };
const NUMBER = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/;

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

  const skipSeparators = () => {
    while (at < data.length && /[\s,]/.test(data.charAt(at))) at += 1;
  };
  const readNumber = (flag: boolean): number => {
    skipSeparators();
    // Arc flags are one digit each and may be written without separators ("011").
    const match = flag ? /^[01]/.exec(data.slice(at)) : NUMBER.exec(data.slice(at));
    if (match === null) throw new Error(`not a number at ${at} of the path`);
    at += match[0].length;
    return Number(match[0]);
  };

  for (;;) {
    skipSeparators();
    if (at >= data.length) break;
    const next = data.charAt(at);
    if (/[A-Za-z]/.test(next)) {
      command = next;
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
    for (let index = 0; index < count; index += 1) values.push(readNumber(upper === "A" && (index === 3 || index === 4)));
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
