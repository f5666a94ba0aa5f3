// The tool's entry point: start-up work, then the run sequence.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 255;
}
