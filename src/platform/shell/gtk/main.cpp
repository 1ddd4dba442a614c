// The launcher's entry: prepares the process and hands it to the window shell for good.
#include "app/startup.h"
#include "platform/shell/gtk/launcher.h"

int main(int argc, char** argv) {
  pellaro::prepare_process();
  return pellaro::shell::gtk::run_launcher(argc, argv);
}
