/*
 * Starts the application with factories that build a new backup or restore screen each call.
 */
#include "app/startup.h"
#include "screens/from_ulvo.h"
#include "screens/to_ulvo.h"

int main(int argc, char** argv) {
    TScreenFactories factories;
    factories.backup = [] { return std::make_unique<TfrmToUlvo>(); };
    factories.restore = [] { return std::make_unique<TfrmFromUlvo>(); };
    return vaultryMain(argc, argv, factories);
}
