#include "common/log.h"

int main() { common::Fatal("quarn-api: nothing to serve yet"); }
