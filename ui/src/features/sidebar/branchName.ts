// The name a new branch dialog starts with: "{user name}/{chemical element}", or the element alone (lower
// case) when the user name cannot be read (gh signed out or offline): never the repository's own name, which
// says nothing about the work.
import { getUserName } from "../../bridge/commands";

export const ELEMENTS = (
  "Hydrogen Helium Lithium Beryllium Boron Carbon Nitrogen Oxygen Fluorine Neon Sodium Magnesium Aluminum Silicon " +
  "Phosphorous Sulfur Chlorine Argon Potassium Calcium Scandium Titanium Vanadium Chromium Manganese Iron Cobalt Nickel " +
  "Copper Zinc Gallium Germanium Arsenic Selenium Bromine Krypton Rubidium Strontium Yttrium Zirconium Niobium Molybdenum " +
  "Technetium Ruthenium Rhodium Palladium Silver Cadmium Indium Tin Antimony Tellurium Iodine Xenon Cesium Barium " +
  "Lanthanum Cerium Praseodymium Neodymium Promethium Samarium Europium Gadolinium Terbium Dysprosium Holmium Erbium " +
  "Thulium Ytterbium Lutetium Hafnium Tantalum Tungsten Rhenium Osmium Iridium Platinum Gold Mercury Thallium Lead " +
  "Bismuth Polonium Astatine Radon Francium Radium Actinium Thorium Protactinium Uranium Neptunium Plutonium Americium " +
  "Curium Berkelium Californium Einsteinium Fermium Mendelevium Nobelium Lawrencium Rutherfordium Dubnium Seaborgium " +
  "Bohrium Hassium Meitnerium Darmstadtium Roentgenium Copernicium Nihonium Flerovium Moscovium Livermorium Tennessine Oganesson"
).split(" ");

export async function initialBranchName(random: () => number = Math.random): Promise<string> {
  const element = ELEMENTS[Math.floor(random() * ELEMENTS.length)];
  try {
    return `${await getUserName()}/${element}`;
  } catch {
    return element.toLowerCase();
  }
}
