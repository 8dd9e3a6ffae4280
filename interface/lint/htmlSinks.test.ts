// @vitest-environment node
import { ESLint } from "eslint";
import tseslint from "typescript-eslint";
import { describe, expect, it } from "vitest";
import { htmlSinkRule } from "./htmlSinks.js";

const eslint = new ESLint({
  overrideConfigFile: true,
  overrideConfig: [
    { files: ["**/*.tsx"], languageOptions: { parser: tseslint.parser } },
    { files: ["**/*.tsx"], ...htmlSinkRule },
  ],
});

async function restrictedCount(code: string): Promise<number> {
  const [result] = await eslint.lintText(code, { filePath: "src/Example.tsx" });
  const messages = result?.messages ?? [];
  const parseError = messages.find((message) => message.fatal === true);
  if (parseError) throw new Error(parseError.message);
  return messages.filter((message) => message.ruleId === "no-restricted-syntax").length;
}

describe("the HTML sink rule", () => {
  it.each([
    ["JSX dangerouslySetInnerHTML", "const a = <div dangerouslySetInnerHTML={{ __html: text }} />;"],
    ["createElement props", "createElement('div', { dangerouslySetInnerHTML: { __html: text } });"],
    ["quoted props key", "const props = { 'dangerouslySetInnerHTML': { __html: text } };"],
    ["innerHTML assignment", "element.innerHTML = text;"],
    ["outerHTML assignment", "element.outerHTML = text;"],
    ["computed innerHTML assignment", "element['innerHTML'] = text;"],
    ["compound innerHTML assignment", "element.innerHTML += text;"],
    ["insertAdjacentHTML", "element.insertAdjacentHTML('beforeend', text);"],
    ["document.write", "document.write(text);"],
  ])("refuses %s", async (_case, code) => {
    expect(await restrictedCount(code)).toBe(1);
  });

  it.each([
    ["text children", "const a = <div>{text}</div>;"],
    ["textContent", "element.textContent = text;"],
    ["reading innerHTML", "const html = element.innerHTML;"],
    ["insertAdjacentText", "element.insertAdjacentText('beforeend', text);"],
  ])("allows %s", async (_case, code) => {
    expect(await restrictedCount(code)).toBe(0);
  });
});
