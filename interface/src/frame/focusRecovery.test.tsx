import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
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

/** A screen whose button is disabled while it works and may come back as another one; its place is its heading, or its editor. */
function Working({ editor = false }: { editor?: boolean }) {
  const area = useRef<HTMLDivElement>(null);
  useFocusRecovery(area);
  const [state, setState] = useState<"idle" | "working" | "done">("idle");
  return (
    <div ref={area}>
      <section {...focusReturn("screen-place")}>
        {editor ? <textarea id="screen-place" aria-label="Editor" /> : (
          <h1 id="screen-place" tabIndex={-1}>
            Screen
          </h1>
        )}
        <button type="button" disabled={state === "working"} onClick={() => { setState("working"); }}>
          {state === "done" ? "Undo" : "Measure again"}
        </button>
        <button type="button" onClick={() => { setState("idle"); }}>
          finish
        </button>
        <button type="button" onClick={() => { setState("done"); }}>
          finish as another
        </button>
      </section>
    </div>
  );
}

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

/** Presses the screen's button: it is disabled, and the browser lets go of focus, which goes to the screen's place. */
async function pressMeasure(place: () => HTMLElement) {
  const button = screen.getByRole<HTMLButtonElement>("button", { name: "Measure again" });
  button.focus();
  fireEvent.click(button);
  act(() => {
    // The test document keeps focus on a disabled button; the browser does not.
    button.disabled = false;
    button.blur();
    button.disabled = true;
  });
  await settle();
  expect(document.activeElement).toBe(place());
  return button;
}

const finish = async (name: string) => {
  act(() => {
    screen.getByRole("button", { name }).click();
  });
  await settle();
};

const heading = () => screen.getByRole("heading", { name: "Screen" });

describe("useFocusRecovery", () => {
  it.each([
    ["the nearest place around a control that is disabled", "Connect", "disabled", () => screen.getByRole("button", { name: "Open card" })],
    ["the screen's place when a control outside every place is removed", "entry", "removed", heading],
  ] as const)("gives focus to %s", async (_, name, how, place) => {
    render(<Frame />);
    const control = screen.getByRole<HTMLButtonElement>("button", { name });
    control.focus();
    loseFocus(control, how);
    await waitFor(() => {
      expect(document.activeElement).toBe(place());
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

  it("gives focus back to a button disabled while it worked once it is enabled again", async () => {
    render(<Working />);
    const button = await pressMeasure(heading);
    await finish("finish");
    expect(document.activeElement).toBe(button);
  });

  it("leaves focus on the place when the button comes back as another one, or a key was pressed meanwhile", async () => {
    render(<Working />);
    await pressMeasure(heading);
    await finish("finish as another");
    expect(document.activeElement).toBe(heading());
    await finish("finish");
    await pressMeasure(heading);
    fireEvent.keyDown(heading(), { key: "ArrowDown" });
    await finish("finish");
    expect(document.activeElement).toBe(heading());
  });

  it("leaves focus in a field that took it", async () => {
    render(<Working editor />);
    const editor = () => screen.getByRole("textbox", { name: "Editor" });
    await pressMeasure(editor);
    await finish("finish");
    expect(document.activeElement).toBe(editor());
  });
});
