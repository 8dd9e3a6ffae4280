/** The product name as drawn at the top of the sidebar; the dark theme inverts it. */
export function Wordmark() {
  return <img className="wordmark" src="/Tavolk.svg" alt="Tavolk" height={15} />;
}
