// Database text is always text: nothing in the interface may hand a string to
// the HTML parser. These selectors refuse every way of doing so, in JSX, in
// createElement props and through the DOM.

const HTML_PROPERTY = /^(innerHTML|outerHTML)$/;

/** @type {{ selector: string, message: string }[]} */
export const htmlSinkRestrictions = [
  {
    selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']",
    message: "Render text, never HTML: dangerouslySetInnerHTML is not allowed.",
  },
  {
    selector: "Property[key.name='dangerouslySetInnerHTML'], Property[key.value='dangerouslySetInnerHTML']",
    message: "Render text, never HTML: dangerouslySetInnerHTML is not allowed.",
  },
  {
    selector: `AssignmentExpression > MemberExpression.left[property.name=${HTML_PROPERTY}]`,
    message: "Set textContent instead: innerHTML and outerHTML parse HTML.",
  },
  {
    selector: `AssignmentExpression > MemberExpression.left[property.value=${HTML_PROPERTY}]`,
    message: "Set textContent instead: innerHTML and outerHTML parse HTML.",
  },
  {
    selector: "CallExpression[callee.property.name='insertAdjacentHTML']",
    message: "Use insertAdjacentText or DOM nodes: insertAdjacentHTML parses HTML.",
  },
  {
    selector: "CallExpression[callee.object.name='document'][callee.property.name=/^(write|writeln)$/]",
    message: "document.write parses HTML.",
  },
];

/** The flat-config entry that turns the restrictions on. */
export const htmlSinkRule = {
  rules: {
    "no-restricted-syntax": ["error", ...htmlSinkRestrictions],
  },
};
