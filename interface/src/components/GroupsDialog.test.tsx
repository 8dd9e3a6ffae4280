import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import { fakeBackendClient } from "../testing/fakeClient";
import { MemoryStorage } from "../testing/MemoryStorage";
import { connection } from "../testing/renderFrame";
import { GroupsDialog } from "./GroupsDialog";
import { Sidebar } from "./Sidebar";

const connections = [
  connection("c", { name: "gamma", order: 30, group: "Payments" }),
  connection("a", { name: "alpha", order: 10, group: "Payments" }),
  connection("b", { name: "beta", order: 20 }),
];

function openDialog(answer: () => Promise<unknown> = () => Promise.resolve(null)) {
  const { client, call } = fakeBackendClient({ organize_connections: answer });
  const onOrganized = vi.fn();
  const onClose = vi.fn();
  render(<GroupsDialog connections={connections} client={client} onOrganized={onOrganized} onClose={onClose} />);
  return { call, onOrganized, onClose };
}

describe("GroupsDialog", () => {
  it("saves the shown order from 0, groups trimmed and blank ones as null", async () => {
    const { call, onOrganized, onClose } = openDialog();
    expect(screen.getByRole("button", { name: "Move alpha up" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Move gamma down" })).toHaveProperty("disabled", true);
    await userEvent.click(screen.getByRole("button", { name: "Move alpha down" }));
    const beta = screen.getByLabelText("Group for beta");
    await userEvent.type(beta, "  Platform  ");
    await userEvent.clear(screen.getByLabelText("Group for gamma"));
    await userEvent.type(screen.getByLabelText("Group for gamma"), "   ");
    await userEvent.click(screen.getByRole("button", { name: "Save groups" }));
    await waitFor(() => {
      expect(onClose).toHaveBeenCalledTimes(1);
    });
    expect(onOrganized).toHaveBeenCalledTimes(1);
    expect(call).toHaveBeenCalledWith("organize_connections", {
      entries: [
        { id: "b", group: "Platform", order: 0 },
        { id: "a", group: "Payments", order: 1 },
        { id: "c", group: null, order: 2 },
      ],
    });
  });

  it("keeps focus on the row's other arrow when a move takes it to the top or the bottom", async () => {
    openDialog();
    const user = userEvent.setup();
    screen.getByRole("button", { name: "Move beta up" }).focus();
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Move beta down" }));
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Move beta down" }));
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Move beta up" }));
    expect(screen.getAllByRole("listitem").map((row) => row.querySelector(".group-row-name")?.textContent)).toEqual(["alpha", "gamma", "beta"]);
  });

  it("shows a failure and can be saved again", async () => {
    const answers = [() => rejectAsCommand("Group names must be at most 100 characters"), () => Promise.resolve(null)];
    const { onClose } = openDialog(() => answers.shift()?.() ?? Promise.resolve(null));
    await userEvent.click(screen.getByRole("button", { name: "Save groups" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Group names must be at most 100 characters");
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Save groups" }));
    await waitFor(() => {
      expect(onClose).toHaveBeenCalledTimes(1);
    });
  });

  it("offers each typed group name once as a suggestion and limits names to 100 characters", () => {
    openDialog();
    const options = [...document.querySelectorAll("datalist option")].map((option) => option.getAttribute("value"));
    expect(options).toEqual(["Payments"]);
    expect(screen.getByLabelText("Group for alpha").getAttribute("maxlength")).toBe("100");
  });
});

describe("Sidebar", () => {
  it("regroups at once and stores the choice, with the stored flavour's mark before any connect", async () => {
    const storage = new MemoryStorage();
    const list = [...connections, connection("v", { name: "cache", engine: "redis", environment: "production", order: 0 })];
    render(
      <Sidebar
        connections={list}
        flavors={{ v: "Valkey" }}
        screen="dashboard"
        selected={null}
        statuses={{}}
        client={fakeBackendClient().client}
        storage={storage}
        onSelect={vi.fn()}
        onNewConnection={vi.fn()}
        onShow={vi.fn()}
        onOpenPalette={vi.fn()}
        onOrganized={vi.fn()}
      />,
    );
    const headings = () => screen.getAllByRole("heading", { level: 3 }).map((heading) => heading.textContent);
    expect(headings()).toEqual(["Production", "Local"]);
    expect(screen.getByRole("img", { name: "Valkey" })).toBeTruthy();
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Group connections by" }), "group");
    expect(headings()).toEqual(["Ungrouped", "Payments"]);
    expect(storage.getItem("tavolk.group-by")).toBe("group");
  });
});
