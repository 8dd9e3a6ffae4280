import { rejectAsCommand } from "./errors";

/**
 * Answers commands when the page runs in a plain browser, without the
 * desktop host. For now it refuses every command, in the same failure shape
 * the host uses, so screens show the refusal like any other failure.
 */
export class DemoBackend {
  call(command: string): Promise<unknown> {
    return rejectAsCommand(`Tavolk is running without its back end, so "${command}" cannot run.`);
  }
}
