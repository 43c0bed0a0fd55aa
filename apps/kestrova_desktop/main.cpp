// Kestrova Desktop: the application's process entry.

#include "app/shell/desktop_application.hpp"

int main(int argc, char** argv) {
    return kestrova::app::shell::run(argc, argv);
}
