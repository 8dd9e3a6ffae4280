import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { DialogFrame } from "./DialogFrame";

/** A dialog with a field in its body and a button in its footer. */
function Working({ onClose }: { onClose: () => void }) {
  return (
    <DialogFrame title="Working" onClose={onClose} footer={<button type="button">Footer</button>}>
      <input aria-label="Field" />
    </DialogFrame>
  );
}

/** A dialog whose Test button is disabled while its test runs, as the connection editor's is. */
function Testing() {
  const [testing, setTesting] = useState(false);
  return (
    <DialogFrame
      title="Testing"
      onClose={vi.fn()}
      footer={
        <>
          <button type="button" disabled={testing} onClick={() => { setTesting(true); }}>
            Test
          </button>
          <button type="button" onClick={() => { setTesting(false); }}>
            Finish
          </button>
        </>
      }
    >
      <input aria-label="Field" />
    </DialogFrame>
  );
}

/** What the browser does with a focused button that is disabled: it lets go of focus, which goes to the page. */
function letGo(button: HTMLButtonElement) {
  // The test document keeps focus on a disabled button; the browser does not.
  button.disabled = false;
  button.blur();
  button.disabled = true;
}

const inDialog = () => screen.getByRole("dialog").contains(document.activeElement);
const focusedName = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;

describe("DialogFrame", () => {
  it("closes on Escape pressed while nothing has focus", () => {
    const close = vi.fn();
    render(<Working onClose={close} />);
    act(() => {
      (document.activeElement as HTMLElement).blur();
    });
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("brings Tab from the page back into the dialog, and cycles inside it", () => {
    render(<Working onClose={vi.fn()} />);
    expect(focusedName()).toBe("Close");
    act(() => {
      (document.activeElement as HTMLElement).blur();
    });
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(focusedName()).toBe("Close");
    fireEvent.keyDown(document.activeElement as HTMLElement, { key: "Tab", shiftKey: true });
    // The footer's button is the last stop.
    expect(focusedName()).toBe("Footer");
    expect(inDialog()).toBe(true);
  });

  it("takes focus back when the focused element lets go of it", async () => {
    render(<Working onClose={vi.fn()} />);
    const field = screen.getByRole("textbox", { name: "Field" });
    field.focus();
    act(() => {
      field.blur();
    });
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
  });

  // Presses Test, which disables itself while it works, and lets the focus it lost settle.
  async function pressTest(): Promise<HTMLButtonElement> {
    render(<Testing />);
    const test = screen.getByRole<HTMLButtonElement>("button", { name: "Test" });
    test.focus();
    fireEvent.click(test);
    act(() => {
      letGo(test);
    });
    await act(() => new Promise((done) => setTimeout(done, 0)));
    return test;
  }

  it("gives focus back to a button that was disabled while it worked once it is enabled again", async () => {
    const test = await pressTest();
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
    act(() => {
      screen.getByRole("button", { name: "Finish" }).click();
    });
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(document.activeElement).toBe(test);
  });

  it("leaves focus where the user put it when the disabled button is enabled again", async () => {
    await pressTest();
    const field = screen.getByRole("textbox", { name: "Field" });
    field.focus();
    act(() => {
      screen.getByRole("button", { name: "Finish" }).click();
    });
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect(document.activeElement).toBe(field);
  });

  it("leaves keys typed outside it to their own layer", () => {
    const close = vi.fn();
    render(
      <>
        <Working onClose={close} />
        <input aria-label="Palette" />
      </>,
    );
    const palette = screen.getByRole("textbox", { name: "Palette" });
    palette.focus();
    fireEvent.keyDown(palette, { key: "Escape" });
    expect(close).not.toHaveBeenCalled();
  });

  it("answers the keyboard only for the dialog on top", () => {
    const lower = vi.fn();
    const upper = vi.fn();
    render(
      <>
        <DialogFrame title="Lower" onClose={lower}>
          <p>lower</p>
        </DialogFrame>
        <DialogFrame title="Upper" onClose={upper}>
          <p>upper</p>
        </DialogFrame>
      </>,
    );
    act(() => {
      (document.activeElement as HTMLElement).blur();
    });
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(upper).toHaveBeenCalledTimes(1);
    expect(lower).not.toHaveBeenCalled();
  });
});
