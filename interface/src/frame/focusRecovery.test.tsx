import { act, render, screen, waitFor } from "@testing-library/react";
import { useRef, useState } from "react";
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

/** A screen that gives way to one drawn later, as a screen fetched on first use is. */
function Later() {
  const area = useRef<HTMLDivElement>(null);
  useFocusRecovery(area);
  const [screenOn, setScreen] = useState<"first" | "none" | "later">("first");
  return (
    <div ref={area}>
      <button type="button" onClick={() => { setScreen("later"); }}>
        arrive
      </button>
      {screenOn === "first" && (
        <button type="button" onClick={() => { setScreen("none"); }}>
          leave
        </button>
      )}
      {screenOn === "later" && (
        <section {...focusReturn("later-heading")}>
          <h1 id="later-heading" tabIndex={-1}>
            Later
          </h1>
        </section>
      )}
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

  it("waits for the screen that is drawn after the lost control went", async () => {
    render(<Later />);
    const leave = screen.getByRole<HTMLButtonElement>("button", { name: "leave" });
    leave.focus();
    act(() => {
      // The browser's focusout as the focused control is taken away with its screen.
      leave.dispatchEvent(new FocusEvent("focusout", { bubbles: true, relatedTarget: null }));
      leave.blur();
      leave.click();
    });
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(document.activeElement).toBe(document.body);
    act(() => {
      screen.getByRole("button", { name: "arrive" }).click();
    });
    await waitFor(() => {
      expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Later" }));
    });
  });
});
