// Included ahead of every module source of the fuzz build (and only there): the module's writable
// globals go to sections of their own, so that a target can put them back to what they are when the
// image is loaded (Fuzz::FreshModule) and boot the module once per input in one process.
#pragma clang section bss = "tarnel_module_bss" data = "tarnel_module_data"
