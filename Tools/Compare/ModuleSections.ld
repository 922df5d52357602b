/* The module's writable globals in sections of their own (the host build's counterpart of
   Tests/Fuzz/ModuleSections.h), so that a fuzz harness run here can put them back to their
   loaded values before each boot (Fuzz::FreshModule). */
SECTIONS
{
  tarnel_module_data : {
    __start_tarnel_module_data = .;
    *libTarnelModule.a:*(.data .data.*)
    __stop_tarnel_module_data = .;
  }
  tarnel_module_bss (NOLOAD) : {
    __start_tarnel_module_bss = .;
    *libTarnelModule.a:*(.bss .bss.* COMMON)
    __stop_tarnel_module_bss = .;
  }
}
INSERT AFTER .data;
