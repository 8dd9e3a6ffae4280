import { SKIP_MESSAGE, testHostMissing } from "./harness";

// Says once, plainly, why the suite is skipped.
export default function setup(): void {
  if (testHostMissing) console.log(SKIP_MESSAGE);
}
