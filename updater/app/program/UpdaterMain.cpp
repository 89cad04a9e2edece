// ORVupdater: the console updater. Runs one update strategy and exits with its return code.

#include "updater/app/Application.h"

int main(int argc, char** argv)
{
    return orv::updater::runUpdaterProgram(argc, argv);
}
