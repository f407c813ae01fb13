// Prism's language modules register themselves on the global Prism and export nothing.
declare module "prismjs/components/*";
