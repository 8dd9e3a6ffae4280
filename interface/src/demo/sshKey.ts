// The one SSH server key the demo offers for trust. Only its public half
// exists anywhere: the demo never runs SSH, it just shows the prompt.

export const DEMO_SSH_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOA5w8UFHlZulhjeCsTtec9AJ3rar5op0ongW4ZPVU/x";
export const DEMO_SSH_FINGERPRINT = "SHA256:5fexgf0nCyc7OwFQz9pY1QaVDiBO3IbUngGUEvx3WII";
