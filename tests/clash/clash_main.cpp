// The clash test is in the compiling: both orders of our headers and theirs build without a
// warning. Running it checks that our constants kept their own values beside the macros.
int OursAfterTheirs();
int TheirsAfterOurs();

int main() {
  // -1 from the program's INFINITE, glib's TRUE and FALSE, 1 for each of our constants.
  const bool ours = OursAfterTheirs() == -1 + 0 + 0 + 1 + 1;
  const bool theirs = TheirsAfterOurs() == -1 + 1 + 1 + 0 + 1;
  return ours && theirs ? 0 : 1;
}
