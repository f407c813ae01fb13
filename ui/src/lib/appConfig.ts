// What the page knows of the application itself.
export const PRODUCT_NAME = "Korvanth";
export const MAIN_WINDOW = "main";
export const ABOUT_WINDOW = "about";
export const APP_ICON = "/app-icon.png";
