/**
 * The product name as drawn at the top of the sidebar: "/Tavolk.svg"'s drawing, in black,
 * which the dark theme inverts. It is drawn in the page itself rather than loaded as an
 * image: an SVG image makes the web process load its XML parser (0.9 MiB at start) for
 * this alone. A test holds the two drawings equal.
 */
export function Wordmark() {
  return (
    <svg
      className="wordmark"
      role="img"
      aria-label="Tavolk"
      height={15}
      viewBox="0 0 1023.02 119.08"
      fillRule="evenodd"
    >
      <rect x="0" width="118" height="24" />
      <rect x="47" y="24" width="24" height="95.08" />
      <polygon points="175.4,119.08 231.4,0 255.4,0 311.4,119.08 285.4,119.08 243.4,29.77 201.4,119.08" />
      <rect x="211.4" y="72" width="64" height="22" />
      <polygon points="368.81,0 394.81,0 436.81,89.31 478.81,0 504.81,0 448.81,119.08 424.81,119.08" />
      <path d="M590.21 0 L662.21 0 L690.21 28 L690.21 91.08 L662.21 119.08 L590.21 119.08 L562.21 91.08 L562.21 28Z M604.27 24 L648.15 24 L666.21 42.06 L666.21 77.02 L648.15 95.08 L604.27 95.08 L586.21 77.02 L586.21 42.06Z" />
      <rect x="747.62" width="24" height="119.08" />
      <rect x="747.62" y="95.08" width="100" height="24" />
      <rect x="905.02" width="24" height="119.08" />
      <polygon points="929.02,48 989.02,0 1023.02,0 929.02,76" />
      <polygon points="939.02,67.91 963.02,48.5 1023.02,119.08 985.02,119.08" />
    </svg>
  );
}
