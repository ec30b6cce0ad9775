// What a run inherits from the program that starts it, made safe before anything else.
#pragma once

// Points each closed standard descriptor at /dev/null, gives SIGCHLD its
// default action back and sets the file-mode mask to 022.
void UPDTInheritedReset();
