/* Preloaded (LD_PRELOAD) into a signed test peer by the XPC tests: code from a folder that anyone
   may write, which a service's peer check must refuse. It does nothing but be there. */
__attribute__((constructor)) static void loaded(void) {}
