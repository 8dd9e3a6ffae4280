import { render, screen, waitFor } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it } from "vitest";
import { focusReturn, useFocusRecovery } from "./focusRecovery";

// What the browser does when a focused control goes away: focusout with no
// element taking focus, focus on the page, the control removed or disabled.
function loseFocus(control: HTMLButtonElement, how: "removed" | "disabled") {
  control.dispatchEvent(new FocusEvent("focusout", { bubbles: true, relatedTarget: null }));
  control.blur();
  if (how === "removed") control.remove();
  else control.disabled = true;
}

function Frame() {
  const area = useRef<HTMLDivElement>(null);
  useFocusRecovery(area);
  return (
    <div ref={area}>
      <nav>
        <button type="button">entry</button>
      </nav>
      <section {...focusReturn("screen-heading")}>
        <h1 id="screen-heading" tabIndex={-1}>
          Screen
        </h1>
        <div {...focusReturn("card-open")}>
          <button type="button" id="card-open">
            Open card
          </button>
          <button type="button">Connect</button>
        </div>
      </section>
    </div>
  );
}

describe("useFocusRecovery", () => {
  it("gives focus to the nearest place around a control that is disabled", async () => {
    render(<Frame />);
    const connect = screen.getByRole<HTMLButtonElement>("button", { name: "Connect" });
    connect.focus();
    loseFocus(connect, "disabled");
    await waitFor(() => {
      expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open card" }));
    });
  });

  it("gives focus to the screen's place when a control outside every place is removed", async () => {
    render(<Frame />);
    const entry = screen.getByRole<HTMLButtonElement>("button", { name: "entry" });
    entry.focus();
    loseFocus(entry, "removed");
    await waitFor(() => {
      expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Screen" }));
    });
  });

  it("leaves focus alone when the control is still there and enabled", async () => {
    render(<Frame />);
    const entry = screen.getByRole("button", { name: "entry" });
    entry.focus();
    entry.dispatchEvent(new FocusEvent("focusout", { bubbles: true, relatedTarget: null }));
    entry.blur();
    await new Promise((done) => window.setTimeout(done, 0));
    await new Promise((done) => window.setTimeout(done, 0));
    expect(document.activeElement).toBe(document.body);
  });
});
