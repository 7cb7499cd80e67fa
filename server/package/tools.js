// The tools script every sign-in delivers to the launcher; replace it with yours, then
// systemctl reload corvane-service.
